#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Vocalith/VAD/VadManager.hpp"
#include "Vocalith/VAD/VadTestModels.hpp"

namespace vocalith {
namespace {

using Range = VadManager::SampleRange;
constexpr int64_t K = 4096;

// Probabilities from a picture: 'S' speech (1.0), '.' silence (0.0), 'm' between the two thresholds (0.75).
std::vector<float> picture(const std::string& chunks) {
    std::vector<float> values;
    for (const char c : chunks) values.push_back(c == 'S' ? 1.0f : c == 'm' ? 0.75f : 0.0f);
    return values;
}

std::vector<Range> scan(const std::string& chunks, VadSegmentationConfig config = {}, int64_t length = -1,
                        float threshold = 0.85f) {
    const auto p = picture(chunks);
    return VadManager::detectSpeechSampleRanges(p, length < 0 ? static_cast<int64_t>(p.size()) * K : length,
                                                threshold, config);
}

TEST(VadSegmentationTest, OpensClosesAndPads) {
    struct Case {
        const char* what;
        std::string chunks;
        std::vector<Range> expected;
        int64_t length = -1;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"one speech chunk, padded on both sides", "....S.....", {{4 * K - 1600, 5 * K + 1600}}},
        {"silence from chunk 5 closes at chunk 8, ending at 5 x 4096", "..SSS....S", {{2 * K - 1600, 5 * K + 1600}, {9 * K - 1600, 10 * K}}},
        {"two silent chunks do not close", "..SSS..SSS....", {{2 * K - 1600, 10 * K + 1600}}},
        {"a chunk between the thresholds keeps the silence counting", "..SS.m..SS", {{2 * K - 1600, 4 * K + 1600}, {8 * K - 1600, 10 * K}}},
        {"padding stops at the edges", "SS....", {{0, 2 * K + 1600}}},
        {"an open trailing segment ends at the signal length", "...SSS", {{3 * K - 1600, 5 * K + 1000}}, 5 * K + 1000},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.chunks, {}, c.length), c.expected) << c.what;

    // Neighbours closer than two paddings meet in the middle of the gap.
    VadSegmentationConfig close;
    close.minSilenceDuration = 0.1;
    close.speechPadding = 0.3;  // 4800 samples, two of them exceed the 8192-sample gap
    EXPECT_EQ(scan("..SS..SS..", close), (std::vector<Range>{{2 * K - 4800, 4 * K + 4096}, {6 * K - 4096, 8 * K + 4800}}));
}

// A segment that outgrows the maximum is cut: at the best silence inside it when there is one, else at the
// chunk where it became too long, and in that case the speech goes on from there rather than losing a chunk.
TEST(VadSegmentationTest, CutsOverlongSegmentsWithoutLosingSpeech) {
    VadManager manager(VadConfig::defaults(), std::shared_ptr<platform::ml::Model>());
    std::vector<VadResult> results(79);
    for (auto& result : results) result.probability = 1.0f;
    const auto segments = manager.segmentSpeech(results, 320000);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], (VadSegment{0.0, 217088 / 16000.0}));
    EXPECT_EQ(segments[1], (VadSegment{217088 / 16000.0, 20.0})) << "chunk 53 belongs to the second segment";

    // Silences inside the segment become cut points; the one under silenceThresholdForSplit wins even
    // when another is longer, and the speech goes on from its end.
    VadSegmentationConfig config;
    config.maxSpeechDuration = 3.0;  // 48000 - 4096 - 3200 = 40704 samples: cut at chunk 10
    std::vector<float> p = picture("SS...SSm.mSSSSSSSS");
    p[2] = p[3] = p[4] = 0.5f;  // a three-chunk silence (below N = 0.7) whose minimum is above the split threshold
    auto ranges = VadManager::detectSpeechSampleRanges(p, static_cast<int64_t>(p.size()) * K, 0.85f, config);
    EXPECT_EQ(ranges, (std::vector<Range>{{0, 8 * K + 1600}, {10 * K - 1600, 18 * K}}))
        << "the silence at 0.0 (chunks 8-9) is preferred to the longer one at 0.5";

    // Without a preferred silence: the longest, or with useMaxPossibleSilenceAtMaxSpeech false the latest.
    p = picture("S..S.SSSSSSSSSSSSSS");
    for (float& v : p) v = v == 0.0f ? 0.5f : v;
    ranges = VadManager::detectSpeechSampleRanges(p, static_cast<int64_t>(p.size()) * K, 0.85f, config);
    EXPECT_EQ(ranges.front(), (Range{0, 1 * K + 1600}));
    config.useMaxPossibleSilenceAtMaxSpeech = false;
    ranges = VadManager::detectSpeechSampleRanges(p, static_cast<int64_t>(p.size()) * K, 0.85f, config);
    EXPECT_EQ(ranges.front(), (Range{0, 4 * K + 1600}));

    // A forced cut that falls on a silent chunk keeps nothing of it: the next speech starts its own segment.
    ranges = scan("SSSSSSSSSS.SSSS....", config);
    EXPECT_EQ(ranges, (std::vector<Range>{{0, 10 * K + 1600}, {11 * K - 1600, 15 * K + 1600}}));
}

TEST(VadSegmentationTest, ThresholdsAndConfigurationChecks) {
    // An explicit negative threshold sets both thresholds, whatever the manager's own.
    VadConfig strict;
    strict.defaultThreshold = 0.99f;
    VadManager manager(strict, std::shared_ptr<platform::ml::Model>());
    VadSegmentationConfig config;
    config.negativeThreshold = 0.4f;
    EXPECT_FLOAT_EQ(config.speechThreshold(strict.defaultThreshold), 0.55f);
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.55f), 0.4f);
    std::vector<VadResult> results(12);
    results[2].probability = 0.6f;  // speech at T = 0.55
    results[3].probability = 0.45f;  // still speech above N = 0.4
    EXPECT_EQ(manager.segmentSpeech(results, 12 * K, config), (std::vector<VadSegment>{{(2 * K - 1600) / 16000.0, (4 * K + 1600) / 16000.0}}));
    EXPECT_TRUE(manager.segmentSpeech(results, 0, config).empty());
    EXPECT_FLOAT_EQ(VadSegmentationConfig{}.effectiveNegativeThreshold(0.1f), 0.01f);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto bad = [&](auto change) {
        VadSegmentationConfig c;
        change(c);
        return c;
    };
    const std::vector<VadSegmentationConfig> invalid = {
        bad([](auto& c) { c.minSpeechDuration = -1; }),     bad([&](auto& c) { c.minSilenceDuration = nan; }),
        bad([](auto& c) { c.maxSpeechDuration = 0; }),      bad([](auto& c) { c.speechPadding = -0.1; }),
        bad([](auto& c) { c.silenceThresholdForSplit = 1.5f; }), bad([](auto& c) { c.negativeThresholdOffset = -1; }),
        bad([](auto& c) { c.minSilenceAtMaxSpeech = -1; }), bad([](auto& c) { c.negativeThreshold = 2.0f; }),
    };
    for (const auto& c : invalid) EXPECT_THROW(manager.segmentSpeech(results, 12 * K, c), std::invalid_argument);
    EXPECT_THROW(VadSegmentationConfig::make(0.1, 0.1, -1, 0, 0.3f, std::nullopt, 0.1f, 0, true), std::invalid_argument);

    // Unlimited and huge durations neither overflow nor cut.
    VadSegmentationConfig unlimited;
    unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
    unlimited.minSilenceDuration = 1e300;
    EXPECT_EQ(scan("SSSS....SS", unlimited), (std::vector<Range>{{0, 10 * K}}));
}

// The whole path on a synthetic signal with a tiny model: probabilities, segments and their audio.
TEST(VadSegmentationTest, SegmentsSyntheticSpeechAndReturnsItsAudio) {
    VadManager manager(VadConfig::defaults(), test::makeVadModel());
    std::vector<bool> pattern(30, false);
    for (int i = 5; i < 10; ++i) pattern[i] = true;
    for (int i = 20; i < 23; ++i) pattern[i] = true;
    const auto samples = test::speechAndSilence(pattern);
    const auto segments = manager.segmentSpeech(samples);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_NEAR(segments[0].startTime * 16000, 5 * K - 1600, 1e-6);
    EXPECT_NEAR(segments[0].endTime * 16000, 10 * K + 1600, 1e-6);
    EXPECT_NEAR(segments[1].startTime * 16000, 20 * K - 1600, 1e-6);
    EXPECT_NEAR(segments[1].endTime * 16000, 23 * K + 1600, 1e-6);
    const auto audio = manager.segmentSpeechAudio(samples);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[1], std::vector<float>(samples.begin() + segments[1].startSample(16000),
                                           samples.begin() + segments[1].endSample(16000)));
    EXPECT_EQ(VadSegment::toSample(std::numeric_limits<double>::quiet_NaN(), 16000), 0);
}

}  // namespace
}  // namespace vocalith
