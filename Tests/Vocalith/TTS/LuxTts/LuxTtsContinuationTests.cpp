/*
 * Tests for LuxTtsContinuation's helpers, which plan long synthesis in token spans and stitch the
 * resulting audio. They cover the span-size limit, balanced chunking with cuts placed after
 * boundary tokens, and pause positions taken from text and shared out per span. They also cover
 * pause counts and sentence endings found from token ids, speech runs detected in 10 ms windows,
 * prompt length fitting, and crossfaded appends. Two local helpers build synthetic
 * tone-and-silence audio and token ids that start at 100.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "Vocalith/TTS/LuxTts/LuxTtsContinuation.hpp"

using namespace vocalith;
using Spans = std::vector<std::vector<int>>;

namespace {

// Each piece is a duration and a loud flag. Loud pieces are a 220 Hz sine at amplitude 0.5, and
// quiet ones are zeros. Counts are rounded, so 0.2 s at 48000 Hz gives 9600 samples.
std::vector<float> toneAndSilence(const std::vector<std::pair<double, bool>>& pieces, int rate = 48000) {
    std::vector<float> samples;
    for (const auto& [seconds, loud] : pieces) {
        const int count = static_cast<int>(std::lround(seconds * rate));
        for (int i = 0; i < count; ++i)
            samples.push_back(loud ? static_cast<float>(0.5 * std::sin(2 * M_PI * 220.0 * i / rate)) : 0.0f);
    }
    return samples;
}

// The values start at 100 so a token differs from its index. Token 103 sits at index 3.
std::vector<int> iota(int count) {
    std::vector<int> values(count);
    for (int i = 0; i < count; ++i) values[i] = 100 + i;
    return values;
}

}  // namespace

// A third argument of 0, NaN or 1e300 yields 102 for a second argument of 50. A second argument of
// 300 brings the result down to 1.
TEST(LuxTtsContinuationTest, SpanSize) {
    EXPECT_EQ(LuxTtsContinuation::maxSpanTokens(400, 50, 1.0), 58);
    EXPECT_EQ(LuxTtsContinuation::maxSpanTokens(400, 200, 1.0), 55);
    EXPECT_EQ(LuxTtsContinuation::maxSpanTokens(400, 300, 1.0), 1);
    EXPECT_EQ(LuxTtsContinuation::maxSpanTokens(400, 50, 0.0), 102);
    EXPECT_EQ(LuxTtsContinuation::maxSpanTokens(400, 200, 0.0), 55);
    EXPECT_EQ(LuxTtsContinuation::maxSpanTokens(1, 50, 1e300), 102);
    EXPECT_EQ(LuxTtsContinuation::maxSpanTokens(400, 50, std::nan("")), 102);
}

TEST(LuxTtsContinuationTest, BalancedCuts) {
    const auto sizes = [](const Spans& spans) {
        std::vector<size_t> result;
        for (const auto& span : spans) result.push_back(span.size());
        return result;
    };
    const auto ten = iota(10);
    // Ten tokens with a limit of 4 need three spans, balanced as 3, 4, 3 instead of 4, 4, 2.
    EXPECT_EQ(sizes(LuxTtsContinuation::chunks(ten, 4, {})), (std::vector<size_t>{3, 4, 3}));
    EXPECT_EQ(LuxTtsContinuation::chunks(ten, 10, {}), Spans{ten});
    // An empty plan gives no spans at all, not one empty span.
    EXPECT_TRUE(LuxTtsContinuation::chunks({}, 4, {}).empty());
    // A cut lands right after a boundary token near the ideal point.
    EXPECT_EQ(sizes(LuxTtsContinuation::chunks(ten, 4, {103})), (std::vector<size_t>{4, 3, 3}));
    // Long plans keep every span within the limit and cover every token once, in order.
    const auto long_ = iota(250);
    // 250 tokens cannot fit in four spans of 58 (232), so at least five spans are needed, and the
    // test expects exactly five.
    const auto spans = LuxTtsContinuation::chunks(long_, 58, {110, 140, 171, 230});
    std::vector<int> joined;
    for (const auto& span : spans) {
        EXPECT_LE(span.size(), 58u);
        EXPECT_FALSE(span.empty());
        joined.insert(joined.end(), span.begin(), span.end());
    }
    EXPECT_EQ(joined, long_);
    EXPECT_EQ(spans.size(), 5u);
    // The ideal first cut is 50; the boundary token at index 40 is within reach, the one at 10 is not.
    EXPECT_EQ(spans[0].back(), 140);
}

TEST(LuxTtsContinuationTest, PausePositionsAndAllowances) {
    // "Hi (there)..." is 13 characters long. The marks sit at index 3 for "(", 9 for ")" and 10
    // where the "..." starts, each divided by the length.
    EXPECT_EQ(LuxTtsContinuation::textPausePositions("Hi (there)..."),
              (std::vector<double>{3.0 / 13, 9.0 / 13, 10.0 / 13}));
    // Two dots are not a pause mark.
    EXPECT_TRUE(LuxTtsContinuation::textPausePositions("a..b").empty());
    // The ellipsis counts as one character, so its position is 1 of 3.
    EXPECT_EQ(LuxTtsContinuation::textPausePositions("a\u2026b"), (std::vector<double>{1.0 / 3}));
    // The spans cover 40 and 60 of 100 tokens, that is fractions 0 to 0.4 and 0.4 to 1. 0.3 falls
    // in the first span; 0.5, 0.95 and 1.0 fall in the second.
    EXPECT_EQ(LuxTtsContinuation::spanPauseAllowances({40, 60}, {0.3, 0.5, 0.95, 1.0}),
              (std::vector<int>{1, 3}));
    EXPECT_EQ(LuxTtsContinuation::spanPauseAllowances({0, 0}, {0.5}), (std::vector<int>{0, 0}));
    EXPECT_TRUE(LuxTtsContinuation::spanPauseAllowances({}, {0.5}).empty());
    // Out-of-range and NaN positions are not dropped: all three are assigned, two to the first
    // span and one to the second.
    EXPECT_EQ(LuxTtsContinuation::spanPauseAllowances({10, 10}, {-1.0, std::nan(""), 7.0}),
              (std::vector<int>{2, 1}));
}

TEST(LuxTtsContinuationTest, ExpectedPausesAndEndings) {
    const int a = 1, b = 2, comma = 3, stop = 4, space = 5;
    const LuxTtsContinuation::TokenSet pause = {comma, stop}, boundary = {comma, stop, space};
    // The comma counts as an inner pause. The stop followed only by boundary tokens is a sentence
    // ending instead.
    EXPECT_EQ(LuxTtsContinuation::expectedPauseCount({a, comma, b, stop, space}, pause, boundary), 1);
    EXPECT_TRUE(LuxTtsContinuation::endsWithPausePunctuation({a, comma, b, stop, space}, pause, boundary));
    EXPECT_EQ(LuxTtsContinuation::expectedPauseCount({a, comma, b, space}, pause, boundary), 1);
    EXPECT_FALSE(LuxTtsContinuation::endsWithPausePunctuation({a, comma, b, space}, pause, boundary));
    EXPECT_FALSE(LuxTtsContinuation::endsWithPausePunctuation({space, space}, pause, boundary));
    // A comma followed only by a space is also an ending, so no inner pause is expected.
    EXPECT_EQ(LuxTtsContinuation::expectedPauseCount({comma, space}, pause, boundary), 0);

    const std::map<std::string, int> table = {{"_", 0}, {",", 3}, {".", 4}, {" ", 5}, {"a", 1}};
    LuxTtsContinuation::TokenSet pauseIds, boundaryIds;
    // "," and "." become pause ids, and the space is added to the boundary ids. "_" and "a" join
    // neither set.
    LuxTtsContinuation::tokenSets(table, pauseIds, boundaryIds);
    EXPECT_EQ(pauseIds, pause);
    EXPECT_EQ(boundaryIds, boundary);
}

TEST(LuxTtsContinuationTest, SpeechRunsAndInnerPauses) {
    const auto twoWords = toneAndSilence({{0.2, true}, {0.1, false}, {0.2, true}});
    // At 48 kHz a window is 480 samples (10 ms), so the 0.2 s tones span windows 0 to 20 and 30 to
    // 50.
    const auto runs = LuxTtsContinuation::speechRuns(twoWords, 48000);
    EXPECT_EQ(runs.windowSize, 480);
    EXPECT_EQ(runs.runs, (std::vector<LuxTtsContinuation::Range>{{0, 20}, {30, 50}}));
    // A 100 ms gap between runs counts as an inner pause, while a 70 ms gap does not.
    EXPECT_EQ(LuxTtsContinuation::innerPauseCount(runs, 48000), 1);
    const auto shortGap = toneAndSilence({{0.2, true}, {0.07, false}, {0.2, true}});
    EXPECT_EQ(LuxTtsContinuation::innerPauseCount(LuxTtsContinuation::speechRuns(shortGap, 48000), 48000), 0);

    // A 40 ms burst is too short to form a run, while 50 ms (five windows) forms one.
    EXPECT_TRUE(
        LuxTtsContinuation::speechRuns(toneAndSilence({{0.2, false}, {0.04, true}, {0.2, false}}), 48000)
            .runs.empty());
    EXPECT_EQ(
        LuxTtsContinuation::speechRuns(toneAndSilence({{0.2, false}, {0.05, true}, {0.2, false}}), 48000)
            .runs.size(),
        1u);
    const auto silent = LuxTtsContinuation::speechRuns(std::vector<float>(4800, 0.0f), 48000);
    EXPECT_TRUE(silent.runs.empty());
    EXPECT_EQ(silent.windowSize, 480);
    // 479 samples do not fill one window, so even loud audio yields no runs.
    EXPECT_TRUE(LuxTtsContinuation::speechRuns(std::vector<float>(479, 0.5f), 48000).runs.empty());
    // Silence only at the start and end is not an inner pause.
    const auto framed = toneAndSilence({{0.3, false}, {0.3, true}, {0.3, false}});
    EXPECT_EQ(LuxTtsContinuation::innerPauseCount(LuxTtsContinuation::speechRuns(framed, 48000), 48000), 0);
    // Non-finite samples neither crash nor count as a peak.
    auto broken = twoWords;
    broken[100] = std::nanf("");
    broken[200] = INFINITY;
    EXPECT_NO_THROW(LuxTtsContinuation::speechRuns(broken, 48000));
    // A sample rate of 0 yields no runs.
    EXPECT_TRUE(LuxTtsContinuation::speechRuns(twoWords, 0).runs.empty());
}

TEST(LuxTtsContinuationTest, PromptFittingAndCrossfade) {
    std::vector<float> prompt(2000, 1.0f);
    // With 10, the target length is 2560 samples. Short prompts are padded with zeros and long
    // ones are trimmed to it. A value of 0 empties the prompt.
    LuxTtsContinuation::fitPromptLength(prompt, 10);
    EXPECT_EQ(prompt.size(), 2560u);
    EXPECT_EQ(prompt.back(), 0.0f);
    prompt.assign(3000, 1.0f);
    LuxTtsContinuation::fitPromptLength(prompt, 10);
    EXPECT_EQ(prompt.size(), 2560u);
    LuxTtsContinuation::fitPromptLength(prompt, 0);
    EXPECT_TRUE(prompt.empty());

    std::vector<float> output(5000, 1.0f);
    std::vector<float> segment(2000);
    for (size_t i = 0; i < segment.size(); ++i) segment[i] = -static_cast<float>(i);
    // The join overlaps 1440 samples, so the output grows to 5000 + 2000 - 1440 = 5560. The fade
    // starts at index 3560 with full weight on the old audio, ends at index 4999 with the new
    // audio, and the rest of the segment is appended unchanged.
    LuxTtsContinuation::appendWithCrossfade(segment, output, 1440);
    ASSERT_EQ(output.size(), 5560u);
    EXPECT_EQ(output[3559], 1.0f);
    EXPECT_EQ(output[3560], 1.0f);
    EXPECT_FLOAT_EQ(output[4999], segment[1439]);
    EXPECT_EQ(output[5000], segment[1440]);

    std::vector<float> one = {2.0f};
    // With only one sample of output to overlap, that sample is the even mix (2 + 4) / 2 = 3, and
    // then 5 is appended.
    LuxTtsContinuation::appendWithCrossfade(std::vector<float>{4.0f, 5.0f}, one, 1440);
    EXPECT_EQ(one, (std::vector<float>{3.0f, 5.0f}));
    std::vector<float> empty;
    // An empty output simply takes the segment, and an empty segment leaves the output unchanged.
    LuxTtsContinuation::appendWithCrossfade(segment, empty, 1440);
    EXPECT_EQ(empty, segment);
    LuxTtsContinuation::appendWithCrossfade({}, empty, 1440);
    EXPECT_EQ(empty.size(), segment.size());
    std::vector<float> plain = {1.0f};
    // A crossfade length of 0 is plain concatenation.
    LuxTtsContinuation::appendWithCrossfade(std::vector<float>{2.0f}, plain, 0);
    EXPECT_EQ(plain, (std::vector<float>{1.0f, 2.0f}));
}
