#include <gtest/gtest.h>

#include <cmath>

#include "Vocalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"

using vocalith::ZeroVoteReembedder;

TEST(ZeroVoteReembedder, DetectRuns) {
    const std::vector<std::vector<double>> none(8, {0.0, 0.0});
    auto votes = none;
    votes[5] = {0.0, 1.0};
    // Frames 0-2 qualify; 3 has no speaker; 4 qualifies alone; 5 has a vote; 6-7 stay open to the end.
    const std::vector<int> counts = {1, 1, 1, 0, 1, 1, 1, 1};
    using Runs = std::vector<std::pair<int, int>>;
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, votes, 0.2, 0.4), (Runs{{0, 3}, {6, 8}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, votes, 0.2, 0.0), (Runs{{0, 3}, {4, 5}, {6, 8}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, votes, 0.0, 0.0), Runs{});
    // Only the frames both lists describe are scanned; an empty vote row counts as all zero.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1}, {{}, {}}, 1.0, 0.5), (Runs{{0, 2}}));
}

TEST(ZeroVoteReembedder, AssignmentPicksTheFirstBestCosine) {
    const auto match = ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {2, 2}, {3, 3}});
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bestIndex, 1);
    ASSERT_EQ(match->cosines.size(), 3u);
    EXPECT_NEAR(match->cosines[0], std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(match->cosines[2], 1.0, 1e-12);

    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, {{1}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1}, {}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, NAN}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 0}, {0, 0}}));  // zero centroid
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 0}, {1, 0, 0}}));
}
