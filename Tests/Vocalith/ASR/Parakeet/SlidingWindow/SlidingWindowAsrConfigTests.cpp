/*
 * Tests the sliding-window configuration: its presets and constructors, and how it derives the
 * window length in samples and the ASR settings. It also tests how validate refuses windows longer
 * than the model's 15 s input and durations that are not finite, positive and countable in
 * samples, and it checks the texts of SlidingWindowAsrError. The last test also covers
 * SlidingWindowTranscriptionUpdate::tokens, which takes token text from the timings rather than
 * the ids.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

namespace vocalith {
namespace {

// Varies only the chunk and context lengths. The second field is the hypothesis chunk, fixed here
// at 1 s, and the rest match the defaults.
SlidingWindowAsrConfig geometry(double chunk, double left, double right) {
    return {chunk, 1.0, left, right, 10.0, 0.85, std::nullopt, std::nullopt};
}

TEST(SlidingWindowAsrConfigTests, PresetsAndConstructors) {
    const auto defaults = SlidingWindowAsrConfig::defaults();
    EXPECT_EQ(defaults,
              (SlidingWindowAsrConfig{11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt}));
    EXPECT_EQ(defaults.hypothesisChunkSeconds, 2.0);
    EXPECT_EQ(defaults.confirmationThreshold, 0.85);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().confirmationThreshold, 0.8);
    // (2 + 11 + 2) s × 16000 = 240000 samples, exactly the model's maximum input.
    EXPECT_EQ(defaults.windowSamples(), 240000);
    EXPECT_NO_THROW(defaults.validate());
    EXPECT_NO_THROW(SlidingWindowAsrConfig::streaming().validate());

    // The hypothesis chunk is half the chunk, capped at 1 s: 1.5 gives 0.75, and 4 gives 1.0
    // rather than 2. A NaN chunk also comes out as 1.0, and the two-argument constructor takes the
    // same two values as custom in the opposite order.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.7).hypothesisChunkSeconds, 0.75);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4, 0.7).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig(0.7, std::nan("")).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig(0.7, 3.0), SlidingWindowAsrConfig::custom(3.0, 0.7));

    // Applying a language replaces it, and applying an empty optional clears it.
    const auto french = defaults.applying(std::optional<Language>(Language::Kind::french));
    EXPECT_EQ(french.language, Language(Language::Kind::french));
    EXPECT_FALSE(french.applying(std::optional<Language>{}).language.has_value());
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = 3;
    EXPECT_EQ(defaults.applying(tdt).asrConfig().tdtConfig.maxSymbolsPerStep, 3);
    // asrConfig carries the TDT settings along with fixed values: hidden size 1024, a streaming
    // threshold of 480000 samples (30 s at 16 kHz) and seam gap repair switched on.
    const ASRConfig asr = defaults.asrConfig();
    EXPECT_EQ(asr.tdtConfig, TdtConfig::defaults());
    EXPECT_EQ(asr.encoderHiddenSize, 1024);
    EXPECT_EQ(asr.streamingThreshold, 480000);
    EXPECT_TRUE(asr.seamGapRepair);
}

TEST(SlidingWindowAsrConfigTests, ValidationRefusesWindowsTheModelCannotTakeAndBrokenDurations) {
    // 15.0001 s × 16000 = 240001.6, and the fraction of a sample is dropped.
    EXPECT_EQ(geometry(11.0, 2.0, 2.0001).windowSamples(), 240001);
    // 15.00004 s is 240000.64 samples, which drops to 240000, so it still fits.
    EXPECT_NO_THROW(geometry(13.0, 0.00004, 2.0).validate());
    try {
        // 12 + 2 + 2 = 16 s, or 256000 samples, over the 240000 limit.
        geometry(12.0, 2.0, 2.0).validate();
        FAIL() << "a 16 s window validated";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        EXPECT_EQ(
            error.description(),
            "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 "
            "samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }
    // Durations the window loop could not advance with, or whose sample counts overflow.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 0.00001 s is 0.16 of a sample, so the chunk would be zero samples long; 1e300 s has no
    // sample count at all.
    const std::vector<SlidingWindowAsrConfig> broken{
        geometry(nan, 2, 2),     geometry(inf, 2, 2),  geometry(0, 2, 2),     geometry(-1, 2, 2),
        geometry(0.00001, 2, 2), geometry(11, nan, 2), geometry(11, 2, -inf), geometry(11, -1, 2),
        geometry(1e300, 0, 0),   geometry(11, 2, inf),
        // Each count saturates on its own; their sum must not wrap round to a small window.
        geometry(1e300, 1e300, 0), geometry(1e300, 1e300, 1e300), geometry(1e15, 1e15, 1e15)};
    for (const auto& config : broken) {
        EXPECT_THROW(config.validate(), SlidingWindowAsrError)
            << config.chunkSeconds << " " << config.leftContextSeconds << " " << config.rightContextSeconds;
    }
}

TEST(SlidingWindowAsrConfigTests, ErrorTextsAndUpdateTokens) {
    EXPECT_EQ(SlidingWindowAsrError::modelsNotLoaded().description(), "ASR models have not been loaded");
    EXPECT_EQ(SlidingWindowAsrError::invalidConfiguration("x").description(), "Invalid configuration: x");
    EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).description(),
              "A stream already exists for source: system");
    EXPECT_EQ(SlidingWindowAsrError::bufferOverflow().description(), "Audio buffer overflow occurred");
    const auto wrapped =
        SlidingWindowAsrError::modelProcessingFailed(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(wrapped.description(), "Model processing failed: boom");

    SlidingWindowTranscriptionUpdate update;
    update.tokenIds = {1, 2};
    // With ids but no timings, tokens() is empty, because the text comes only from tokenTimings.
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {{"▁a", 1, 0, 0.08, 1}, {"b", 2, 0.08, 0.16, 1}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{"▁a", "b"}));
}

}  // namespace
}  // namespace vocalith
