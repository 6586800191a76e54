/*
 * Assigns items to clusters chunk by chunk. Positions sharing a chunk index are solved together
 * with HungarianAssignment's maximum-score assignment over their score rows.
 */
#include "Vocalith/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"

#include <algorithm>
#include <map>

#include "Vocalith/Diarizer/HungarianAssignment.hpp"

namespace vocalith {

std::vector<int> ConstrainedClusterAssignment::assign(const std::vector<std::vector<double>>& scores,
                                                      const std::vector<int64_t>& chunkIndices) {
    // A length mismatch is a caller error; only the common prefix is assigned rather than reading past an end.
    const size_t count = std::min(scores.size(), chunkIndices.size());
    // Positions past the common prefix, and any the assignment gives a negative column, keep
    // kUnassigned.
    std::vector<int> result(scores.size(), kUnassigned);

    std::map<int64_t, std::vector<size_t>> groups;
    // std::map visits chunks in ascending order, and positions keep input order within a chunk, so
    // assignment row i maps back to positions[i].
    for (size_t position = 0; position < count; ++position) groups[chunkIndices[position]].push_back(position);

    for (const auto& [chunk, positions] : groups) {
        std::vector<std::vector<double>> rows;
        rows.reserve(positions.size());
        for (size_t position : positions) rows.push_back(scores[position]);
        const std::vector<int> columns = HungarianAssignment::maxScoreAssignment(rows);
        for (size_t member = 0; member < positions.size(); ++member) {
            result[positions[member]] = columns[member] < 0 ? kUnassigned : columns[member];
        }
    }
    return result;
}

}  // namespace vocalith
