#pragma once

#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Agglomerative clustering of unit-length embeddings with centroid linkage, cut at a distance threshold.
class AHCClustering {
public:
    AHCClustering() : logger_("OfflineAHC") {}

    // One id per embedding, 0..K−1 in order of first appearance. Never fails: a linkage failure gives
    // every embedding its own cluster.
    std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& features, size_t dimension) const;
    double clampDistanceThreshold(double threshold) const;
    std::vector<int> assignmentsFromDendrogram(const std::vector<double>& dendrogram, int count,
                                               double distanceThreshold) const;
    std::vector<int> remapClusterIds(const std::vector<int>& labels) const;

private:
    AppLogger logger_;
};

}  // namespace vocalith
