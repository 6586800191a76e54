/*
 * Checks the arithmetic that sizes the unified model's windows: configuration sizes per catalogue
 * row, streaming plans, offline window starts and mel normalisation. UnifiedStreamingWindower
 * keeps state between calls. Each nextWindow call takes the total samples received so far and a
 * final flag, and returns at most one plan, so tests call it repeatedly until it returns nothing.
 * The mel test rebuilds expected features from AudioMelSpectrogram and normalises them by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "TinyUnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"
#include "Vocalith/ModelNames.hpp"

namespace vocalith {
namespace {

using test::unifiedConfig;
using Plan = UnifiedStreamingWindower::WindowPlan;

// Latency is (chunk + right) × 80 ms, and the window is (70 + chunk + right) × 1280 samples. For
// 13/13 that is 26 × 80 = 2080 ms and 96 × 1280 = 122880 samples. Mel frames are window / 160 + 1,
// so 122880 gives 769.
TEST(UnifiedGeometryTests, TheCataloguesConfigurations) {
    struct Row {
        int64_t chunk, right, latencyMs, windowSamples, melFrames;
    };
    for (const Row row : {Row{13, 13, 2080, 122880, 769}, Row{7, 7, 1120, 107520, 673},
                          Row{2, 2, 320, 94720, 593}, Row{7, 1, 640, 99840, 625}}) {
        const UnifiedConfig config = unifiedConfig(row.chunk, row.right);
        EXPECT_EQ(config.latencyMs(), row.latencyMs) << row.chunk << "/" << row.right;
        EXPECT_EQ(config.windowSamples(), row.windowSamples) << row.chunk << "/" << row.right;
        EXPECT_EQ(UnifiedMelExtractor::make(128, config.windowSamples()).totalFrames, row.melFrames);
        EXPECT_EQ(config.chunkSamples(), row.chunk * 1280);
        EXPECT_EQ(config.rightSamples(), row.right * 1280);
    }
    // The 240000-sample offline window gives 240000 / 160 + 1 = 1501 mel frames.
    EXPECT_EQ(UnifiedMelExtractor::make(128, 240000).totalFrames, 1501);
    EXPECT_EQ(unifiedConfig(13, 13).contextSuffix(), "70_13_13");
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8,
                                                                unifiedConfig(13, 13).contextSuffix()),
              "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    // The fp16 file name carries no precision suffix, while int8 appends _int8.
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16,
                                                                unifiedConfig(7, 1).contextSuffix()),
              "parakeet_unified_encoder_streaming_70_7_1.mlmodelc");
}

TEST(UnifiedGeometryTests, StreamingPlansWaitForLookAheadThenAdvanceByAChunk) {
    // 70/13/13 fed 16000 samples at a time: the first window needs its chunk and look-ahead (33280).
    UnifiedStreamingWindower windower(unifiedConfig(13, 13));
    // No plan is due before 33280 samples, which is 13 chunk frames plus 13 look-ahead frames of
    // 1280 samples.
    EXPECT_EQ(windower.nextWindow(16000, false), std::nullopt);
    EXPECT_EQ(windower.nextWindow(32000, false), std::nullopt);
    EXPECT_EQ(windower.nextWindow(48000, false), (Plan{0, 33280, 0, 13}));
    // The next window would end one 13-frame chunk (16640 samples) later, at 49920, so 48000
    // samples are not enough.
    EXPECT_EQ(windower.nextWindow(48000, false), std::nullopt);
    std::vector<Plan> plans;
    // Each total admits exactly one plan here, ending at 49920, 66560, 83200, 99840, 116480 and
    // 133120: six plans by 144000.
    for (int64_t total = 64000; total <= 144000; total += 16000) {
        while (const auto plan = windower.nextWindow(total, false)) plans.push_back(*plan);
    }
    ASSERT_GE(plans.size(), 6u);
    EXPECT_EQ(plans[0], (Plan{0, 49920, 0, 13}));
    for (std::size_t i = 1; i < plans.size(); ++i)
        EXPECT_EQ(plans[i].endSample - plans[i - 1].endSample, 16640);
    // The first window that no longer reaches back to the start: 133120 − 122880 rounded up to a frame.
    EXPECT_EQ(plans[5], (Plan{10240, 133120, 8, 13}));
    // plans[4] ends at 116480, which is still under the 122880-sample window, so it starts at 0.
    // In plans[5], the third field is the start in frames (10240 / 1280 = 8).
    EXPECT_EQ(plans[4].startSample, 0);
}

TEST(UnifiedGeometryTests, FinalPlansFlushTheLookAheadOnce) {
    // The stream ends exactly where a window ended: one more window without new audio decodes its look-ahead.
    UnifiedStreamingWindower exact(unifiedConfig(13, 13));
    EXPECT_EQ(exact.nextWindow(33280, false), (Plan{0, 33280, 0, 13}));
    // With the final flag and no new audio, the windower plans the same span once more with a zero
    // last field. This decodes the look-ahead the regular window left, and it sets
    // finalFlushEmitted.
    EXPECT_EQ(exact.nextWindow(33280, true), (Plan{0, 33280, 0, 0}));
    EXPECT_TRUE(exact.finalFlushEmitted);
    EXPECT_EQ(exact.nextWindow(33280, true), std::nullopt);
    EXPECT_EQ(exact.nextWindow(99999, true), std::nullopt) << "nothing after the final window until a reset";

    // A short stream: one window over what there is.
    UnifiedStreamingWindower shortStream(unifiedConfig(13, 13));
    // A stream shorter than one chunk plus look-ahead yields a single final plan over all its
    // 16000 samples.
    EXPECT_EQ(shortStream.nextWindow(16000, true), (Plan{0, 16000, 0, 0}));

    // Regular windows still due come first, with look-ahead; the one reaching the end has none.
    UnifiedStreamingWindower due(unifiedConfig(13, 13));
    // At 60000 samples, the regular windows ending at 33280 and 49920 come first. The next regular
    // end, 66560, lies past the audio, so the final plan ends at 60000 with a zero last field.
    EXPECT_EQ(due.nextWindow(60000, true), (Plan{0, 33280, 0, 13}));
    EXPECT_EQ(due.nextWindow(60000, true), (Plan{0, 49920, 0, 13}));
    EXPECT_EQ(due.nextWindow(60000, true), (Plan{0, 60000, 0, 0}));

    UnifiedStreamingWindower empty(unifiedConfig(13, 13));
    // No audio gives no plan, even when the stream is final.
    EXPECT_EQ(empty.nextWindow(0, true), std::nullopt);
}

TEST(UnifiedGeometryTests, OfflineWindowsOverlapByTwoSecondsAndNeverHoldOnlyOverlap) {
    // The offline window is 187 frames (239360 samples), and consecutive starts lie 239360 − 32000
    // = 207360 apart.
    const UnifiedBatchLayout layout{unifiedConfig(13, 13)};
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    struct Case {
        int64_t samples;
        std::vector<int64_t> starts;
    };
    // A new start is added only once the audio runs past the previous window's end. 239360 samples
    // fit one window, and 239361 need a second at 207360. 446721 samples are one past 207360 +
    // 239360, so they need a third at 414720. Zero or negative counts give no windows.
    for (const Case& c : {Case{0, {}}, Case{-5, {}}, Case{1, {0}}, Case{207360, {0}}, Case{239360, {0}},
                          Case{239361, {0, 207360}}, Case{240000, {0, 207360}}, Case{446720, {0, 207360}},
                          Case{446721, {0, 207360, 414720}}}) {
        EXPECT_EQ(layout.chunkStarts(c.samples), c.starts) << c.samples;
    }
}

TEST(UnifiedGeometryTests, MelBinsAreNormalisedOverTheValidFramesOnly) {
    // 8000 / 160 + 1 = 51 mel frames, and only the first 3200 samples carry signal.
    const UnifiedMelExtractor extractor = UnifiedMelExtractor::make(128, 8000);  // 51 frames
    std::vector<float> window(8000, 0.0f);
    for (std::size_t i = 0; i < 3200; ++i)
        window[i] = 0.3f * std::sin(0.05f * static_cast<float>(i * i % 977));

    // Reference: the raw log-mel frames, normalised here with the unbiased spread over frames [0, 20).
    AudioMelSpectrogram reference(16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1,
                                  std::ldexp(1.0f, -24), AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto raw =
        reference.computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center, 51);
    // 3200 valid samples give 3200 / 160 = 20 valid frames. Each bin is expected to be normalised
    // by the mean and unbiased spread (divided by 19) of those 20 frames plus 1e-5, with frames
    // 20-50 left at zero.
    const auto [mel, length] = extractor.features(window, 3200);
    ASSERT_EQ(mel.shape(), (platform::ml::Shape{1, 128, 51}));
    EXPECT_EQ(length.value(int64_t{0}), 20);
    // Checks every ninth bin against the hand-normalised reference.
    for (int64_t m = 0; m < 128; m += 9) {
        double mean = 0;
        for (int64_t t = 0; t < 20; ++t) mean += raw.mel[t * 128 + m];
        mean /= 20;
        double squares = 0;
        for (int64_t t = 0; t < 20; ++t) squares += std::pow(raw.mel[t * 128 + m] - mean, 2);
        const double spread = std::sqrt(squares / 19) + 1e-5;
        for (int64_t t = 0; t < 51; ++t) {
            const double expected = t < 20 ? (raw.mel[t * 128 + m] - mean) / spread : 0.0;
            ASSERT_NEAR(mel.value(std::vector<int64_t>{0, m, t}), expected, 1e-4)
                << "bin " << m << " frame " << t;
        }
    }

    // Below one hop there is no valid frame; one valid frame has no spread and becomes zeros too.
    for (const int64_t valid : {0, 159, 160}) {
        // valid / 160 gives 0, 0 and 1 valid frames. A single frame has no unbiased spread, and
        // the extractor is expected to return all zeros in each case.
        const auto [zeros, count] = extractor.features(window, valid);
        EXPECT_EQ(count.value(int64_t{0}), valid / 160) << valid;
        const std::vector<float> values = zeros.toFloats();
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; })) << valid;
    }
}

}  // namespace
}  // namespace vocalith
