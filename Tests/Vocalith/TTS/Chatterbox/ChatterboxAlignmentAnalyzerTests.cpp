/*
 * Tests ChatterboxAlignmentAnalyzer, which on each step takes the token scores, attention rows and
 * the sampled token, reads the rows' text columns between the given start and end, tracks a text
 * position and rewrites the scores. The end token is held at -32768 until the text is nearly read.
 * An end is forced, with the end token at 32768 and all others at -32768, on a long tail, on
 * attention returning to early text after completion, or on a repeated token. Tests drive step()
 * with synthetic rows and set currFramePos and textPosition directly to start mid-generation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"

namespace vocalith {
namespace {

constexpr int64_t kStart = 4;  // conditioning rows before the text
// Index of the end token among the eight scores.
constexpr int32_t kEos = 6;

// A context row whose text column `column` holds `value`; the conditioning part holds noise the cut drops.
std::vector<float> rowAt(int64_t columns, int64_t column, float value = 1.0f) {
    // Rows are kStart + columns + 3 long, and everything outside the text range is 0.9.
    std::vector<float> row(static_cast<size_t>(kStart + columns + 3), 0.9f);
    for (int64_t c = 0; c < columns; ++c) row[static_cast<size_t>(kStart + c)] = c == column ? value : 0.0f;
    return row;
}

// Eight equal scores, so any edit made by step() shows.
std::vector<float> scores() { return std::vector<float>(8, 1.0f); }

// Runs `calls` steps whose rows peak at `column`, so the tracked position can catch up with it.
void advance(ChatterboxAlignmentAnalyzer& analyzer, int64_t columns, int64_t column, int calls) {
    for (int i = 0; i < calls; ++i) {
        auto logits = scores();
        // Token ids 100, 101 and so on differ from call to call, so no repetition is forced while
        // advancing.
        analyzer.step(logits, {rowAt(columns, std::min<int64_t>(column, analyzer.currFramePos))}, 100 + i);
    }
}

bool forcedEnd(const std::vector<float>& logits) {
    // True only when the end token sits at exactly 32768 and every other score at -32768.
    for (size_t i = 0; i < logits.size(); ++i)
        if (logits[i] != (static_cast<int32_t>(i) == kEos ? 32768.0f : -32768.0f)) return false;
    return true;
}

TEST(ChatterboxAlignmentAnalyzerTest, FirstCallSeesColumnZeroOnly) {
    ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + 20, kEos);
    auto logits = scores();
    // Peaks at columns 5 and 9 are invisible on the first call, so both 20-wide alignment rows are
    // all zero; the position stays 0, the frame counter moves by one for the two rows, and the end
    // token is held.
    analyzer.step(logits, {rowAt(20, 5), rowAt(20, 9)}, 6561);
    ASSERT_EQ(analyzer.alignment.size(), 2u);
    for (const auto& row : analyzer.alignment) {
        ASSERT_EQ(row.size(), 20u);
        for (float value : row) EXPECT_EQ(value, 0.0f);
    }
    EXPECT_EQ(analyzer.textPosition, 0);
    EXPECT_EQ(analyzer.currFramePos, 1);
    EXPECT_EQ(logits[kEos], -32768.0f);
    EXPECT_EQ(analyzer.generatedTokens, (std::vector<int32_t>{6561}));
}

TEST(ChatterboxAlignmentAnalyzerTest, HoldsTheStopTokenBackUntilTheLastColumns) {
    const struct {
        int64_t columns;
        int64_t cur;
        bool held;
    } cases[] = {{20, 10, true}, {20, 17, false}, {20, 16, true}, {5, 0, false}, {6, 0, true}};
    for (const auto& c : cases) {
        ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + c.columns, kEos);
        analyzer.currFramePos = 30;
        analyzer.textPosition = c.cur;
        auto logits = scores();
        analyzer.step(logits, {rowAt(c.columns, c.cur)}, std::nullopt);
        EXPECT_EQ(logits[kEos] == -32768.0f, c.held) << c.columns << " " << c.cur;
    }
}

TEST(ChatterboxAlignmentAnalyzerTest, TracksOnlyModestJumps) {
    const struct {
        int64_t cur;
        int64_t expected;
    } cases[] = {{11, 4}, {10, 10}, {0, 4}, {1, 1}};
    for (const auto& c : cases) {
        ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + 20, kEos);
        analyzer.currFramePos = 30;
        analyzer.textPosition = 4;
        auto logits = scores();
        analyzer.step(logits, {rowAt(20, c.cur)}, std::nullopt);
        EXPECT_EQ(analyzer.textPosition, c.expected) << c.cur;
    }
}

TEST(ChatterboxAlignmentAnalyzerTest, ShortTextCompletesAtOnce) {
    ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + 3, kEos);
    auto logits = scores();
    // A 3-column text peaking at its start completes on this first call with completedAt at 2, and
    // the scores are left untouched.
    analyzer.step(logits, {rowAt(3, 0), rowAt(3, 0)}, 6561);
    EXPECT_TRUE(analyzer.complete);
    EXPECT_EQ(analyzer.completedAt, 2);
    EXPECT_EQ(logits, scores());
}

TEST(ChatterboxAlignmentAnalyzerTest, ForcesTheEndOnALongTail) {
    ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + 20, kEos);
    analyzer.currFramePos = 30;
    analyzer.textPosition = 17;
    std::vector<float> tailRow = rowAt(20, 17, 0.0f);
    for (int64_t c = 17; c < 20; ++c) tailRow[static_cast<size_t>(kStart + c)] = 0.7f;
    int forcedAt = 0;
    for (int call = 1; call <= 9 && forcedAt == 0; ++call) {
        auto logits = scores();
        analyzer.step(logits, {tailRow}, 100 + call);
        if (forcedEnd(logits)) forcedAt = call;
    }
    // The first call sets `complete` over an empty range; eight tail rows after it reach 5.6.
    EXPECT_EQ(forcedAt, 9);
}

TEST(ChatterboxAlignmentAnalyzerTest, ForcesTheEndWhenAttentionGoesBackAfterTheEnd) {
    for (const float value : {0.6f, 0.5f}) {
        ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + 20, kEos);
        analyzer.currFramePos = 30;
        analyzer.textPosition = 17;
        auto logits = scores();
        analyzer.step(logits, {rowAt(20, 17)}, 1);
        ASSERT_TRUE(analyzer.complete);
        // The peak sits on column 16 (no tail, small move back) while an early column carries `value`.
        std::vector<float> row = rowAt(20, 16);
        // kStart + 2 is text column 2, far behind the tracked position.
        row[kStart + 2] = value;
        int forcedAt = 0;
        for (int call = 1; call <= 12 && forcedAt == 0; ++call) {
            logits = scores();
            analyzer.step(logits, {row}, 10 + call);
            if (forcedEnd(logits)) forcedAt = call;
        }
        // 9 × 0.6 = 5.4 > 5; 10 × 0.5 = 5 exactly is not enough, the eleventh row is.
        EXPECT_EQ(forcedAt, value == 0.6f ? 9 : 11) << value;
    }
}

TEST(ChatterboxAlignmentAnalyzerTest, ForcesTheEndOnARepeatedToken) {
    ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + 20, kEos);
    auto logits = scores();
    analyzer.step(logits, {rowAt(20, 0)}, 6561);
    EXPECT_FALSE(forcedEnd(logits));
    logits = scores();
    analyzer.step(logits, {rowAt(20, 0)}, 6561);
    EXPECT_FALSE(forcedEnd(logits)) << "two entries are not a repetition";
    logits = scores();
    analyzer.step(logits, {rowAt(20, 0)}, 120);
    EXPECT_FALSE(forcedEnd(logits));
    logits = scores();
    analyzer.step(logits, {rowAt(20, 0)}, 120);
    // The sequence 6561, 6561, 120, 120 forces the end on the second 120.
    EXPECT_TRUE(forcedEnd(logits));

    // Ten more calls with tokens 100 to 109 leave eight entries, the newest 109, so the token
    // history holds at most eight.
    advance(analyzer, 20, 0, 10);
    EXPECT_EQ(analyzer.generatedTokens.size(), 8u);
    EXPECT_EQ(analyzer.generatedTokens.back(), 109);
}

TEST(ChatterboxAlignmentAnalyzerTest, StartsOnceEarlyAttentionIsStrongAndTheEndIsQuiet) {
    ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + 20, kEos);
    // One row fully on column 0 marks the start; a peak of only 0.4 there does not.
    advance(analyzer, 20, 0, 1);
    EXPECT_TRUE(analyzer.started);

    ChatterboxAlignmentAnalyzer weak(kStart, kStart + 20, kEos);
    auto logits = scores();
    weak.step(logits, {rowAt(20, 0, 0.4f)}, 6561);
    EXPECT_FALSE(weak.started);
}

TEST(ChatterboxAlignmentAnalyzerTest, NaNAttentionNeitherMovesNorForces) {
    ChatterboxAlignmentAnalyzer analyzer(kStart, kStart + 20, kEos);
    analyzer.currFramePos = 30;
    analyzer.textPosition = 5;
    std::vector<float> row(kStart + 20, std::nanf(""));
    auto logits = scores();
    // A row of NaN neither moves the position from 5 nor forces the end.
    analyzer.step(logits, {row}, std::nullopt);
    EXPECT_EQ(analyzer.textPosition, 5);
    EXPECT_FALSE(forcedEnd(logits));
}

}  // namespace
}  // namespace vocalith
