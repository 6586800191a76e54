#include <gtest/gtest.h>

#include "Vocalith/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"

using vocalith::ConstrainedClusterAssignment;

TEST(ConstrainedClusterAssignment, DistinctClustersWithinAChunkOnly) {
    // Chunk 7: both prefer cluster 0, the pair total decides. Chunk 3: one embedding takes its best.
    // Chunk 5: three slots for two clusters, the weakest is left out.
    const std::vector<std::vector<double>> scores = {
        {0.9, 0.8}, {0.2, 0.6}, {0.95, 0.1}, {0.9, 0.3}, {0.8, 0.2}, {0.1, 0.7}, {0.5, 0.5},
    };
    const std::vector<int64_t> chunks = {7, 3, 7, 5, 5, 5, 9};
    EXPECT_EQ(ConstrainedClusterAssignment::assign(scores, chunks), (std::vector<int>{1, 1, 0, 0, -2, 1, 0}));

    // Different chunks may share a cluster.
    EXPECT_EQ(ConstrainedClusterAssignment::assign({{0.9, 0.1}, {0.9, 0.1}}, {0, 1}), (std::vector<int>{0, 0}));
    EXPECT_TRUE(ConstrainedClusterAssignment::assign({}, {}).empty());
}
