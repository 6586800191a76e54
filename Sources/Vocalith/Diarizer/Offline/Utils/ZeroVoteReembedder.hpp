#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace vocalith {

// Finds one-speaker stretches that no cluster claimed and matches a fresh embedding of them to a centroid.
struct ZeroVoteReembedder {
    struct Assignment {
        int bestIndex = 0;
        std::vector<double> cosines;
    };

    // Half-open frame ranges [start, end), in frame order.
    static std::vector<std::pair<int, int>> detectRuns(const std::vector<int>& speakerCountPerFrame,
                                                       const std::vector<std::vector<double>>& activationSums,
                                                       double frameDuration, double minDurationSeconds);

    static std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                                const std::vector<std::vector<double>>& centroids);
};

}  // namespace vocalith
