#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

// Best CTC alignments of a token sequence over per-frame log-probabilities. Token id -1 is a wildcard
// that matches one or more frames at no cost.
namespace CtcDPAlgorithm {

// Marks an unreachable state: the lowest finite float.
inline constexpr float unreachable = -3.4028235e38f;

struct DPTables {
    // T + 1 rows, N + 1 columns. dp[t][j]: best score of the first j symbols ending by frame t - 1;
    // backtrack: the frame of the first symbol; lastMatch: one past the frame of the j-th symbol.
    std::vector<std::vector<float>> dp;
    std::vector<std::vector<int64_t>> backtrack;
    std::vector<std::vector<int64_t>> lastMatch;
};

struct Occurrence {
    float score = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    bool operator==(const Occurrence&) const = default;
};

// Column N of the tables, T + 1 entries each.
struct DPColumn {
    std::vector<float> dp;
    std::vector<int64_t> backtrack;
    std::vector<int64_t> lastMatch;
};

DPTables fillDPTable(const std::vector<std::vector<float>>& logProbs, const std::vector<int64_t>& keywordTokens,
                     int64_t blankId);
// The last column of `fillDPTable`'s tables in memory linear in T + N: the spotters read nothing else, and
// the full tables of a long term over a long recording run to gigabytes.
DPColumn fillLastColumn(std::span<const std::vector<float>> logProbs, const std::vector<int64_t>& keywordTokens,
                        int64_t blankId);

int64_t nonWildcardCount(const std::vector<int64_t>& tokens);

// Local maxima of the per-token score at or above `minScore`, or the single best frame when there is none;
// with `mergeOverlap`, overlapping occurrences become one.
std::vector<Occurrence> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                            const std::vector<int64_t>& keywordTokens, float minScore,
                                            bool mergeOverlap, int64_t blankId);

}  // namespace CtcDPAlgorithm

}  // namespace vocalith
