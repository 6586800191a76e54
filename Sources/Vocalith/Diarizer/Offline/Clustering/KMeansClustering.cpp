/*
 * Deterministic k-means over L2-normalised embeddings. clusterWithCentroids normalises the input
 * and draws a seeded permutation whose first m positions become the starting centroids. It then
 * alternates assignToCentroids (nearest by squared Euclidean distance) and updateCentroids
 * (per-cluster mean) until an assignment repeats or the iteration budget runs out. One SeededRNG
 * instance drives both the permutation and the re-seeding of emptied clusters, so a given seed
 * reproduces the same result. clusterWithCentroidsNInit repeats this with consecutive seeds and
 * keeps the run with the lowest inertia.
 */
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {
namespace {

const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

constexpr double kLargestFinite = std::numeric_limits<double>::max();

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    // Vectors of different length count as maximally far, so a centroid of another dimension is
    // never picked unless every candidate mismatches, in which case index 0 stays.
    if (a.size() != b.size()) return kLargestFinite;
    double sum = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        const double diff = a[k] - b[k];
        sum += diff * diff;
    }
    return sum;
}

std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                 const std::vector<int>& assignments, size_t k, size_t dimension,
                                                 KMeansClustering::SeededRNG& rng) {
    std::vector<std::vector<double>> sums(k, std::vector<double>(dimension, 0.0));
    std::vector<size_t> counts(k, 0);
    for (size_t i = 0; i < embeddings.size() && i < assignments.size(); ++i) {
        const int cluster = assignments[i];
        // Labels outside [0, k) are skipped rather than counted.
        if (cluster < 0 || static_cast<size_t>(cluster) >= k) continue;
        // Each embedding adds only its first min(dimension, size) values, yet still counts once
        // toward its cluster's divisor.
        const size_t width = std::min(dimension, embeddings[i].size());
        for (size_t d = 0; d < width; ++d) sums[static_cast<size_t>(cluster)][d] += embeddings[i][d];
        ++counts[static_cast<size_t>(cluster)];
    }
    for (size_t c = 0; c < k; ++c) {
        if (counts[c] > 0) {
            const double scale = 1.0 / static_cast<double>(counts[c]);
            for (double& value : sums[c]) value *= scale;
        } else if (!embeddings.empty()) {
            sums[c] = embeddings[static_cast<size_t>(rng.uniformBelow(embeddings.size()))];
        }
    }
    return sums;
}

}  // namespace

uint64_t KMeansClustering::SeededRNG::next() {
    // One linear congruential step modulo 2^64 through unsigned wrap-around; the raw state is the
    // output.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

uint64_t KMeansClustering::SeededRNG::uniformBelow(uint64_t bound) {
    if (bound == 0) return 0;
    // The high 64 bits of next() * bound are the candidate in [0, bound). The low half needs
    // checking only when it is below bound, since only then can it fall under the rejection
    // threshold.
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    uint64_t low = static_cast<uint64_t>(product);
    if (low < bound) {
        // The threshold is 2^64 mod bound, computed through the unsigned wrap of 0 - bound;
        // redrawing low halves below it makes every result equally likely. For bound 3 the
        // threshold is 1, so only a low half of 0 is redrawn.
        const uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<uint64_t>(product);
        }
    }
    return static_cast<uint64_t>(product >> 64);
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(
    const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> normalized = embeddings;
    for (auto& vector : normalized) {
        double sum = 0;
        for (double value : vector) sum += value * value;
        const double length = std::sqrt(sum);
        // Vectors with length at or below 1e-10, all-zero ones included, are kept as they are
        // instead of being divided by a near-zero length.
        if (length > 1e-10) {
            for (double& value : vector) value /= length;
        }
    }
    return normalized;
}

std::vector<size_t> KMeansClustering::shuffledPositions(size_t count, SeededRNG& rng) {
    std::vector<size_t> positions(count);
    for (size_t i = 0; i < count; ++i) positions[i] = i;
    if (count < 2) return positions;
    // Forward Fisher-Yates: slot i swaps with a uniformly chosen slot among i..count-1, so j is an
    // offset and j of 0 means no swap. With count 3, two draws are made, with bounds 3 and then 2.
    for (size_t i = 0; i + 1 < count; ++i) {
        const size_t j = static_cast<size_t>(rng.uniformBelow(count - i));
        if (j != 0) std::swap(positions[i], positions[i + j]);
    }
    return positions;
}

std::vector<int> KMeansClustering::assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                     const std::vector<std::vector<double>>& centroids) {
    // Only a strictly smaller distance replaces the best, so ties keep the lower index and an
    // empty centroid list leaves every point at 0.
    std::vector<int> assignments(embeddings.size(), 0);
    for (size_t i = 0; i < embeddings.size(); ++i) {
        double best = kLargestFinite;
        int bestIndex = 0;
        for (size_t c = 0; c < centroids.size(); ++c) {
            const double distance = squaredDistance(embeddings[i], centroids[c]);
            if (distance < best) {
                best = distance;
                bestIndex = static_cast<int>(c);
            }
        }
        assignments[i] = bestIndex;
    }
    return assignments;
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                int numClusters, int maxIterations,
                                                                std::optional<uint64_t> seed) {
    const size_t n = embeddings.size();
    if (n == 0) return {};
    const size_t dimension = embeddings.front().size();
    // Dimension is read from the first embedding only; a zero there puts every point in cluster 0
    // with no centroids.
    if (dimension == 0) return {std::vector<int>(n, 0), {}};
    const int64_t m = std::min<int64_t>(static_cast<int64_t>(n), numClusters);
    if (m <= 0) return {std::vector<int>(n, 0), {}};
    // When there are at least as many clusters as points, each point becomes its own cluster and
    // the unnormalised embeddings are returned as centroids, with no randomness consumed.
    if (static_cast<int64_t>(numClusters) >= static_cast<int64_t>(n)) {
        Result result;
        result.clusters.resize(n);
        for (size_t i = 0; i < n; ++i) result.clusters[i] = static_cast<int>(i);
        result.centroids = embeddings;
        return result;
    }

    SeededRNG rng{seed.value_or(0)};
    const auto normalized = normalizeEmbeddings(embeddings);
    const auto order = shuffledPositions(n, rng);
    std::vector<std::vector<double>> centroids;
    centroids.reserve(static_cast<size_t>(m));
    // Starting centroids are m distinct input positions taken from the front of the shuffled
    // order.
    for (int64_t c = 0; c < m; ++c) centroids.push_back(normalized[order[static_cast<size_t>(c)]]);
    std::vector<int> clusters(n, 0);

    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        std::vector<int> next = assignToCentroids(normalized, centroids);
        // clusters starts all zero, so the first iteration stops early only if every point lands
        // in cluster 0; otherwise a run ends when an assignment repeats, returned with the
        // centroids that produced it.
        if (next == clusters) return {std::move(clusters), std::move(centroids)};
        centroids = updateCentroids(normalized, next, static_cast<size_t>(m), dimension, rng);
        // Warns on the 82nd iteration and on every one after it.
        if (iteration > 80) {
            kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
        }
        // On the last allowed iteration the fresh assignment is returned with centroids already
        // updated from it, without a further assignment pass.
        if (iteration + 1 == maxIterations) return {std::move(next), std::move(centroids)};
        clusters = std::move(next);
    }
    // Reached only when maxIterations is zero or negative: every point stays in cluster 0 and the
    // seeded centroids are returned.
    return {std::move(clusters), std::move(centroids)};
}

KMeansClustering::Result KMeansClustering::clusterWithCentroidsNInit(
    const std::vector<std::vector<double>>& embeddings, int numClusters, int maxIterations, int nInit,
    uint64_t baseSeed) {
    const size_t n = embeddings.size();
    // Fewer than two restarts, or one cluster per point, fall through to a single run with
    // baseSeed.
    if (static_cast<int64_t>(numClusters) >= static_cast<int64_t>(n) || nInit < 2) {
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    }
    const auto normalized = normalizeEmbeddings(embeddings);
    std::optional<Result> best;
    double bestInertia = kLargestFinite;
    for (int run = 0; run < nInit; ++run) {
        // Run r uses seed baseSeed + r; with baseSeed 0 and nInit 10 the seeds are 0 through 9.
        Result result = clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + static_cast<uint64_t>(run));
        double inertia = 0;
        for (size_t i = 0; i < n && i < result.clusters.size(); ++i) {
            const int cluster = result.clusters[i];
            if (cluster < 0 || static_cast<size_t>(cluster) >= result.centroids.size()) continue;
            // Inertia is measured against the normalised embeddings, the same space in which the
            // runs cluster.
            inertia += squaredDistance(normalized[i], result.centroids[static_cast<size_t>(cluster)]);
        }
        // Only a strictly smaller inertia wins, so ties keep the earliest run.
        if (inertia < bestInertia) {
            bestInertia = inertia;
            best = std::move(result);
        }
    }
    if (best) return std::move(*best);
    // Reached only if no run beat the starting value, for example when every inertia is NaN; the
    // first seed is then run again.
    return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

}  // namespace vocalith
