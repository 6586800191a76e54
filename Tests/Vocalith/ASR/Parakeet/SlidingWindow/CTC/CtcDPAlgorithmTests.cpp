#include <gtest/gtest.h>

#include <sys/resource.h>

#include <limits>
#include <map>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.hpp"

using namespace vocalith;
using CtcDPAlgorithm::Occurrence;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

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

TEST(CtcDPAlgorithmTests, OccurrencesAreStrictLocalMaximaOfThePerTokenScore) {
    // Hand-computed over ids 0 (blank), 1, 2 with every entry -10 unless set.
    struct Case {
        const char* name;
        std::vector<std::vector<float>> logProbs;
        std::vector<int64_t> ids;
        bool merge;
        std::vector<Occurrence> expected;
    };
    const std::vector<Case> cases = {
        // Equal predecessors keep the staying path, so the alignment keeps its first frame; the score
        // never falls, and only the last frame is a maximum.
        {"flat", std::vector<std::vector<float>>(4, std::vector<float>(3, 0.0f)), {1}, true, {{0.0f, 0, 4}}},
        // The second token starts a new alignment of the same score while the first is still best, so
        // the first never stands out.
        {"plateau hides the first",
         frames(6, {{0, {{0, 0}}}, {1, {{1, 0}}}, {2, {{0, 0}}}, {3, {{0, 0}}}, {4, {{1, 0}}}, {5, {{0, 0}}}}), {1}, true,
         {{0.0f, 4, 5}}},
        // Blanks at -1 let the score fall after the first: d = -10, 0, -1, -2, 0, 0.
        {"dip between",
         frames(6, {{0, {{0, 0}}}, {1, {{1, 0}}}, {2, {{0, -1}}}, {3, {{0, -1}}}, {4, {{1, 0}}}, {5, {{0, 0}}}}), {1}, true,
         {{0.0f, 1, 2}, {0.0f, 4, 5}}},
        // "1 2 1 2": d = 0, -5, 0 at frames 2..4; the second starts where the first ends.
        {"touching, kept apart", frames(4, {{0, {{1, 0}}}, {1, {{2, 0}}}, {2, {{1, 0}}}, {3, {{2, 0}}}}), {1, 2}, false,
         {{0.0f, 0, 2}, {0.0f, 2, 4}}},
        {"touching, equal scores keep the earlier start",
         frames(4, {{0, {{1, 0}}}, {1, {{2, 0}}}, {2, {{1, 0}}}, {3, {{2, 0}}}}), {1, 2}, true, {{0.0f, 0, 4}}},
        {"touching, the better later one gives the start",
         frames(4, {{0, {{1, -1}}}, {1, {{2, 0}}}, {2, {{1, 0}}}, {3, {{2, 0}}}}), {1, 2}, true, {{0.0f, 2, 4}}},
        // A frame of NaN is impossible: d = -10, -10, 0, F, -10, 0, -1, -2, and the first occurrence,
        // just before it, still stands out.
        {"NaN frame",
         frames(8, {{0, {{0, 0}}}, {1, {{0, 0}}}, {2, {{1, 0}}}, {3, {{0, kNaN}, {1, kNaN}, {2, kNaN}}}, {4, {{0, 0}}},
                    {5, {{1, 0}}}, {6, {{0, -1}}}, {7, {{0, -1}}}}),
         {1}, true, {{0.0f, 2, 3}, {0.0f, 5, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spot(c.logProbs, c.ids, c.merge), c.expected);
    }
}

TEST(CtcDPAlgorithmTests, ALongTermOverALongMatrixNeedsNoTablesOfBoth) {
    // 20,000 frames and a term of 400 ids: tables of frames × states would take half a gigabyte.
    const auto matrix = frames(20000, {});
    std::vector<int64_t> ids(400);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1 + static_cast<int64_t>(i % 2);
    const auto peakKilobytes = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    };
    const long before = peakKilobytes();
    const auto found = spot(matrix, ids, true, -100.0f);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FLOAT_EQ(found[0].score, -10.0f);
    EXPECT_LT(peakKilobytes() - before, 64 * 1024);
}
