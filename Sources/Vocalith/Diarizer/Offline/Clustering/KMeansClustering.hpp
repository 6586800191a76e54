#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

// Deterministic k-means: a seeded generator picks the initial centroids and re-seeds empty clusters.
struct KMeansClustering {
    // 64-bit linear congruential generator without output permutation.
    struct SeededRNG {
        uint64_t state = 0;
        uint64_t next();
        // Uniform below `bound` by multiply-and-reject; `bound` 0 gives 0.
        uint64_t uniformBelow(uint64_t bound);
    };

    struct Result {
        std::vector<int> clusters;
        std::vector<std::vector<double>> centroids;
    };

    static Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, int numClusters,
                                            int maxIterations, int nInit, uint64_t baseSeed);
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int numClusters,
                                       int maxIterations, std::optional<uint64_t> seed);

    // Steps, public so their fixed sequences can be checked.
    static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
    static std::vector<size_t> shuffledPositions(size_t count, SeededRNG& rng);
    static std::vector<int> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                              const std::vector<std::vector<double>>& centroids);
};

}  // namespace vocalith
