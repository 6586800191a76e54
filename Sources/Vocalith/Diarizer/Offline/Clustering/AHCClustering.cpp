/*
 * Groups speaker embeddings by agglomerative clustering. cluster checks the inputs and scales each
 * row to unit length in one flat array. It then runs centroid linkage through the fastcluster
 * wrapper, cuts the merge tree at the clamped threshold with assignmentsFromDendrogram, and
 * renumbers the labels by first appearance. Empty, zero-width or single-embedding input gets
 * labels without running the linkage.
 */
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"

namespace vocalith {
namespace {

std::vector<int> singletons(size_t count) {
    std::vector<int> labels(count);
    for (size_t i = 0; i < count; ++i) labels[i] = static_cast<int>(i);
    return labels;
}

}  // namespace

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                        double threshold) const {
    const size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    // The first row's width sets the dimension. When it is zero, every embedding lands in cluster
    // 0 without the other rows being checked.
    const size_t dimension = embeddingFeatures.front().size();
    if (dimension == 0) return std::vector<int>(n, 0);
    if (n == 1) return {0};
    for (const auto& row : embeddingFeatures) {
        if (row.size() != dimension) {
            logger_.error("Embedding dimensions differ; clustering disabled");
            return singletons(n);
        }
    }

    const std::vector<double> normalized = normalizeFeatures(embeddingFeatures, dimension);
    // The linkage writes four values per merge, n − 1 merges in all; assignmentsFromDendrogram
    // reads the first three of each.
    std::vector<double> dendrogram(4 * (n - 1), 0.0);
    const uint32_t status =
        fastcluster_compute_centroid_linkage(normalized.data(), n, dimension, dendrogram.data(), dendrogram.size());
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        return singletons(n);
    }
    const auto labels = assignmentsFromDendrogram(dendrogram, static_cast<int>(n), clampDistanceThreshold(threshold));
    return remapClusterIds(labels);
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                     size_t dimension) const {
    std::vector<double> flat(features.size() * dimension, 0.0);
    for (size_t i = 0; i < features.size(); ++i) {
        const auto& row = features[i];
        const size_t width = std::min(dimension, row.size());
        double sum = 0;
        for (size_t k = 0; k < width; ++k) sum += row[k] * row[k];
        // A zero row stays zero instead of dividing by zero; `width` guards rows shorter than
        // `dimension` when called directly.
        const double scale = sum > 0 ? 1.0 / std::sqrt(sum) : 0.0;
        for (size_t k = 0; k < width; ++k) flat[i * dimension + k] = row[k] * scale;
    }
    return flat;
}

double AHCClustering::clampDistanceThreshold(double threshold) const {
    if (std::isnan(threshold)) {
        logger_.warning("Clustering threshold is NaN; disabling AHC merging");
        // NaN fails every comparison, so it is caught first with its own warning. Returning 0
        // still merges embeddings whose linkage height is exactly 0.
        return 0;
    }
    if (threshold < 0 || threshold > 2) {
        logger_.warning("Clustering threshold " + shortestDecimal(threshold) + " outside [0, 2]; clamping");
    }
    // Values outside [0, 2] go to the nearer end: 3 becomes 2 and −1 becomes 0.
    return std::min(2.0, std::max(0.0, threshold));
}

std::vector<int> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram, int count,
                                                          double distanceThreshold) const {
    if (count < 1) return {};
    if (count == 1) return {0};
    const size_t n = static_cast<size_t>(count);
    // Ids 0..n−1 are the embeddings and n + s is the node made by merge s. The walk starts from
    // the last merge's node, 2n − 2.
    const size_t nodeCount = 2 * n - 1;
    std::vector<long> left(nodeCount, -1), right(nodeCount, -1);
    std::vector<double> height(nodeCount, 0.0);

    // Child ids come from doubles; anything that is not a node id is treated as no child.
    auto childId = [&](double value) -> long {
        // NaN fails both comparisons as well and becomes −1.
        if (!(value >= 0 && value < static_cast<double>(nodeCount))) return -1;
        return static_cast<long>(value);
    };
    // A dendrogram shorter than expected leaves the missing merges without children; their leaves
    // are labelled after the walk.
    for (size_t s = 0; s + 1 < n && 4 * s + 3 < dendrogram.size(); ++s) {
        left[n + s] = childId(dendrogram[4 * s]);
        right[n + s] = childId(dendrogram[4 * s + 1]);
        height[n + s] = dendrogram[4 * s + 2];
    }

    std::vector<int> labels(n, -1);
    std::vector<char> visited(nodeCount, 0);  // a malformed tree can share or loop nodes
    int nextLabel = 0;
    std::vector<long> stack{static_cast<long>(nodeCount - 1)};
    std::vector<long> subtree;
    // For n = 3 with merges (0, 1, 0.3) → node 3 and (3, 2, 0.9) → node 4 at threshold 0.5: root 4
    // is above the threshold, so 3 and 2 are pushed. Node 2 pops first and gets label 0, then node
    // 3 puts leaves 0 and 1 under label 1. The result [1, 1, 0] becomes [0, 0, 1] after
    // remapClusterIds.
    while (!stack.empty()) {
        const long node = stack.back();
        stack.pop_back();
        if (node < 0 || visited[static_cast<size_t>(node)]) continue;
        visited[static_cast<size_t>(node)] = 1;
        if (static_cast<size_t>(node) >= n) {
            // A merge at or below the threshold is one cluster: its whole subtree gets one new id
            // and is marked visited. A higher merge has its children walked separately.
            if (height[static_cast<size_t>(node)] <= distanceThreshold) {
                const int label = nextLabel++;
                subtree.assign({left[static_cast<size_t>(node)], right[static_cast<size_t>(node)]});
                while (!subtree.empty()) {
                    const long member = subtree.back();
                    subtree.pop_back();
                    if (member < 0 || visited[static_cast<size_t>(member)]) continue;
                    visited[static_cast<size_t>(member)] = 1;
                    if (static_cast<size_t>(member) < n) {
                        labels[static_cast<size_t>(member)] = label;
                    } else {
                        subtree.push_back(left[static_cast<size_t>(member)]);
                        subtree.push_back(right[static_cast<size_t>(member)]);
                    }
                }
            } else {
                if (left[static_cast<size_t>(node)] >= 0) stack.push_back(left[static_cast<size_t>(node)]);
                if (right[static_cast<size_t>(node)] >= 0) stack.push_back(right[static_cast<size_t>(node)]);
            }
        } else if (labels[static_cast<size_t>(node)] == -1) {
            labels[static_cast<size_t>(node)] = nextLabel++;
        }
    }
    // Leaves the walk never reached get fresh ids, so no label is left at −1.
    for (int& label : labels) {
        if (label == -1) label = nextLabel++;
    }
    return labels;
}

std::vector<int> AHCClustering::remapClusterIds(const std::vector<int>& labels) const {
    std::unordered_map<int, int> ids;
    std::vector<int> remapped;
    remapped.reserve(labels.size());
    for (int label : labels) {
        // emplace inserts only unseen labels, taking the count seen so far as the new id, so [2,
        // 2, 0, 1] becomes [0, 0, 1, 2].
        auto [it, inserted] = ids.emplace(label, static_cast<int>(ids.size()));
        remapped.push_back(it->second);
    }
    return remapped;
}

}  // namespace vocalith
