#include <gtest/gtest.h>

#include <map>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.hpp"

using namespace vocalith;
using CtcDPAlgorithm::Occurrence;

namespace {

// Frames over ids 0 (blank), 1, 2: every entry -10 except those given as {frame, {id: value}}.
std::vector<std::vector<float>> frames(size_t count, const std::map<size_t, std::map<int64_t, float>>& set) {
    std::vector<std::vector<float>> result(count, std::vector<float>(3, -10.0f));
    for (const auto& [frame, entries] : set) {
        for (const auto& [id, value] : entries) result[frame][static_cast<size_t>(id)] = value;
    }
    return result;
}

std::vector<Occurrence> spot(const std::vector<std::vector<float>>& logProbs, const std::vector<int64_t>& ids,
                             bool merge = true, float minScore = -15.0f) {
    return CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, ids, minScore, merge, 0);
}

}  // namespace

TEST(CtcDPAlgorithmTests, FindsTheTermWhereItsTokensAreLikely) {
    // The token at frame 2, blanks elsewhere.
    const auto matrix = frames(5, {{0, {{0, 0}}}, {1, {{0, 0}}}, {2, {{1, 0}}}, {3, {{0, 0}}}, {4, {{0, 0}}}});
    EXPECT_EQ(spot(matrix, {1}), (std::vector<Occurrence>{{0.0f, 2, 3}}));
    // Absent: a token no frame favours scores its best frame at -10 per token, under a -5 threshold.
    EXPECT_TRUE(spot(matrix, {2}, true, -5.0f).empty());
    // Ids outside the rows are unreachable rather than read; too few frames give nothing.
    EXPECT_TRUE(spot(matrix, {7}).empty());
    EXPECT_TRUE(spot(frames(1, {}), {1, 2}).empty());
    EXPECT_TRUE(spot(matrix, {}).empty());
}

TEST(CtcDPAlgorithmTests, RepeatedTokensNeedABlankBetweenThem) {
    const auto direct = frames(2, {{0, {{1, 0}}}, {1, {{1, 0}}}});
    EXPECT_TRUE(spot(direct, {1, 1}).empty());
    const auto separated = frames(3, {{0, {{1, 0}}}, {1, {{0, 0}}}, {2, {{1, 0}}}});
    EXPECT_EQ(spot(separated, {1, 1}), (std::vector<Occurrence>{{0.0f, 0, 3}}));
    const auto different = frames(2, {{0, {{1, 0}}}, {1, {{2, 0}}}});
    EXPECT_EQ(spot(different, {1, 2}), (std::vector<Occurrence>{{0.0f, 0, 2}}));
}

TEST(CtcDPAlgorithmTests, WildcardSpansFramesFreelyAndIsNotCounted) {
    const auto matrix = frames(6, {{0, {{1, 0}}}, {1, {{0, 0}}}, {2, {{0, 0}}}, {3, {{0, 0}}}, {4, {{2, 0}}}, {5, {{0, 0}}}});
    EXPECT_EQ(spot(matrix, {1, -1, 2}), (std::vector<Occurrence>{{0.0f, 0, 5}}));
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({1, -1, 2, -1}), 2);
    // The per-token normalisation divides by the real tokens only: -10 over two tokens is -5.
    const auto weak = frames(6, {{0, {{1, -10}}}, {1, {{0, 0}}}, {2, {{0, 0}}}, {3, {{0, 0}}}, {4, {{2, 0}}}, {5, {{0, 0}}}});
    EXPECT_EQ(spot(weak, {1, -1, 2}), (std::vector<Occurrence>{{-5.0f, 0, 5}}));
}

TEST(CtcDPAlgorithmTests, OverlappingOccurrencesMergeIntoTheBetterOne) {
    // "1 2" at frames 0-1 (score 0) and again at frames 2-3 (score -0.5); the second starts where the
    // first ends.
    const auto matrix = frames(4, {{0, {{1, 0}}}, {1, {{2, 0}}}, {2, {{0, -5}, {1, -1}, {2, -5}}}, {3, {{2, 0}}}});
    EXPECT_EQ(spot(matrix, {1, 2}, false), (std::vector<Occurrence>{{0.0f, 0, 2}, {-0.5f, 2, 4}}));
    EXPECT_EQ(spot(matrix, {1, 2}, true), (std::vector<Occurrence>{{0.0f, 0, 4}}));
    // Apart by a frame, both stay.
    const auto apart = frames(6, {{0, {{1, 0}}}, {1, {{2, 0}}}, {2, {{0, 0}}}, {3, {{0, -1}}}, {4, {{1, 0}}}, {5, {{2, 0}}}});
    EXPECT_EQ(spot(apart, {1, 2}, true).size(), 2u);
}

TEST(CtcDPAlgorithmTests, TablesRecordWhereTheAlignmentStartsAndEnds) {
    const auto matrix = frames(4, {{0, {{0, 0}}}, {1, {{1, 0}}}, {2, {{2, 0}}}, {3, {{0, 0}}}});
    const auto tables = CtcDPAlgorithm::fillDPTable(matrix, {1, 2}, 0);
    ASSERT_EQ(tables.dp.size(), 5u);
    ASSERT_EQ(tables.dp[0].size(), 3u);
    // Ending by the last frame: the trailing blank costs nothing and is not part of the term.
    EXPECT_EQ(tables.dp[4][2], 0.0f);
    EXPECT_EQ(tables.backtrack[4][2], 1);
    EXPECT_EQ(tables.lastMatch[4][2], 3);
    EXPECT_EQ(tables.dp[0][1], CtcDPAlgorithm::unreachable);
    // A blank id outside the rows costs nothing.
    EXPECT_EQ(CtcDPAlgorithm::fillDPTable(frames(2, {{0, {{1, 0}}}}), {1}, 9).dp[2][1], 0.0f);
}
