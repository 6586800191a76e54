/*
 * Pins the behaviour of KMeansClustering through its static entry points: the seeded shuffle that
 * picks starting centroids, a single run compared with the best of several initialisations, and
 * the edge cases of empty input, zero clusters, more clusters than points and a cluster that loses
 * all its members.
 */
#include <gtest/gtest.h>

#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"

using vocalith::KMeansClustering;

// Each seed must give exactly this permutation of five positions, so any change to the generator
// or the shuffle breaks these sequences and moves the starting centroids.
TEST(KMeansClustering, SeededShuffleSequences) {
    const std::pair<uint64_t, std::vector<size_t>> cases[] = {
        {0, {0, 1, 3, 2, 4}}, {1, {2, 3, 1, 0, 4}}, {2, {3, 4, 1, 0, 2}}};
    for (const auto& [seed, expected] : cases) {
        KMeansClustering::SeededRNG rng{seed};
        EXPECT_EQ(KMeansClustering::shuffledPositions(5, rng), expected) << "seed " << seed;
    }
    // Pins the raw first draw for seed 0, apart from the shuffle that consumes it.
    KMeansClustering::SeededRNG rng{0};
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
}

TEST(KMeansClustering, WorkedExample) {
    // Two well-separated groups: points 0, 1 and 4 lie near (1,0), and points 2 and 3 lie near
    // (0,1).
    const std::vector<std::vector<double>> points = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}, {0.95, 0.05}};
    const auto single = KMeansClustering::clusterWithCentroids(points, 2, 100, 0);
    EXPECT_EQ(single.clusters, (std::vector<int>{0, 0, 1, 1, 0}));
    ASSERT_EQ(single.centroids.size(), 2u);
    // Ten initialisations from seed 0 must settle on the same labels and centroids as the single
    // run, so for this data the restarts change nothing.
    const auto best = KMeansClustering::clusterWithCentroidsNInit(points, 2, 100, 10, 0);
    EXPECT_EQ(best.clusters, single.clusters);
    EXPECT_EQ(best.centroids, single.centroids);

    // No iterations: all zeros with the first shuffled embeddings as centroids.
    const auto none = KMeansClustering::clusterWithCentroids(points, 2, 0, 0);
    EXPECT_EQ(none.clusters, std::vector<int>(5, 0));
    EXPECT_EQ(none.centroids.size(), 2u);
}

TEST(KMeansClustering, AsManyClustersAsPointsKeepsThePoints) {
    std::vector<std::vector<double>> points;
    for (int i = 0; i < 10; ++i) points.push_back({double(i), 3.0});
    for (uint64_t seed : {0ULL, 99ULL}) {
        // Twelve clusters asked of ten points give each point its own cluster in input order, with
        // the points themselves as centroids, for both seeds.
        const auto result = KMeansClustering::clusterWithCentroidsNInit(points, 12, 100, 10, seed);
        EXPECT_EQ(result.clusters, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(result.centroids, points);
    }
    // Empty input yields no labels, while zero-length points and k = 0 both put every point in
    // cluster 0.
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 10, 0).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 10, 0).clusters, (std::vector<int>{0, 0}));
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{1.0}, {2.0}}, 0, 10, 0).clusters, (std::vector<int>{0, 0}));
}

TEST(KMeansClustering, EmptyClusterIsReseededSoKCentroidsRemain) {
    // Three identical points and one apart, three clusters: two centroids start on identical points,
    // so one of them loses every member in the first update and must be re-seeded.
    const std::vector<std::vector<double>> points = {{1, 0}, {1, 0}, {1, 0}, {0, 1}};
    // Eight seeds vary which points the shuffle picks first, and each run must still end with
    // three centroids and labels in [0, 3).
    for (uint64_t seed = 0; seed < 8; ++seed) {
        const auto result = KMeansClustering::clusterWithCentroids(points, 3, 100, seed);
        EXPECT_EQ(result.centroids.size(), 3u) << seed;
        for (int cluster : result.clusters) {
            EXPECT_GE(cluster, 0);
            EXPECT_LT(cluster, 3);
        }
    }
}
