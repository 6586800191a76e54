/*
 * Tests for joining chunked synthesis results and for the stage enumeration. `concatenating`
 * appends samples, ids and durations in order and sums counters and stage timings. It keeps the
 * fast-vocoder flag only if every chunk used it, and drops the text and phoneme fields, even for a
 * single chunk. An empty join yields defaults. The stage tests pin raw names, their case
 * sensitivity and the order and bundle names of `allCases`.
 */
#include <gtest/gtest.h>

#include "Vocalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesisResult.hpp"

using namespace vocalith;

namespace {

// Every id equals the chunk's token count, so a chunk boundary is visible in the joined
// `inputIds`. `acousticFrames` is twice the token count, and `timings.generator` equals the token
// count, so totals differ per chunk.
KokoroAneSynthesisResult chunk(std::size_t sampleCount, float value, int64_t tokens, bool fast) {
    KokoroAneSynthesisResult result;
    result.samples.assign(sampleCount, value);
    result.encoderTokens = tokens;
    result.acousticFrames = tokens * 2;
    result.inputIds.assign(static_cast<std::size_t>(tokens), static_cast<int32_t>(tokens));
    result.predictedDurations.assign(static_cast<std::size_t>(tokens), 2);
    result.normalizedText = "text";
    result.phonemes = "abc";
    result.timings.albert = 1.5;
    result.timings.generator = static_cast<double>(tokens);
    result.usedFastVocoder = fast;
    return result;
}

}  // namespace

TEST(KokoroAneSynthesisResultTest, ConcatenatingJoinsChunksInOrder) {
    // 100 + 250 gives 350 samples, and 12 + 30 gives 42 tokens and 84 frames. The albert timings
    // sum to 1.5 + 1.5 = 3, and the total is 3 plus the generator times 12 + 30.
    const auto joined = KokoroAneSynthesisResult::concatenating({chunk(100, 0.25f, 12, true), chunk(250, -0.5f, 30, true)});
    ASSERT_EQ(joined.samples.size(), 350u);
    EXPECT_EQ(joined.samples[99], 0.25f);
    EXPECT_EQ(joined.samples[100], -0.5f);
    EXPECT_EQ(joined.encoderTokens, 42);
    EXPECT_EQ(joined.acousticFrames, 84);
    EXPECT_EQ(joined.inputIds.size(), 42u);
    EXPECT_EQ(joined.inputIds[11], 12);
    EXPECT_EQ(joined.inputIds[12], 30);
    EXPECT_EQ(joined.predictedDurations.size(), 42u);
    EXPECT_EQ(joined.timings.albert, 3.0);
    EXPECT_EQ(joined.timings.totalMs(), 3.0 + 42.0);
    EXPECT_TRUE(joined.usedFastVocoder);
    EXPECT_EQ(joined.normalizedText, std::nullopt);
    EXPECT_EQ(joined.phonemes, "");

    // One chunk without the fast vocoder clears the flag for the whole join.
    EXPECT_FALSE(KokoroAneSynthesisResult::concatenating({chunk(1, 0, 1, true), chunk(1, 0, 1, false)}).usedFastVocoder);

    // Even a single chunk loses its normalized text and phonemes when joined.
    const auto single = chunk(10, 1.0f, 3, false);
    const auto alone = KokoroAneSynthesisResult::concatenating({single});
    EXPECT_EQ(alone.samples, single.samples);
    EXPECT_EQ(alone.inputIds, single.inputIds);
    EXPECT_EQ(alone.timings, single.timings);
    EXPECT_EQ(alone.normalizedText, std::nullopt);
    EXPECT_EQ(alone.phonemes, "");
}

TEST(KokoroAneSynthesisResultTest, EmptyJoinAndDuration) {
    // The empty join reports the default rate of 24000, zero counts and default timings.
    const auto empty = KokoroAneSynthesisResult::concatenating({});
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_EQ(empty.sampleRate, 24000);
    EXPECT_EQ(empty.encoderTokens, 0);
    EXPECT_EQ(empty.acousticFrames, 0);
    EXPECT_TRUE(empty.inputIds.empty() && empty.predictedDurations.empty());
    EXPECT_EQ(empty.timings, KokoroAneStageTimings{});
    EXPECT_EQ(empty.timings.totalMs(), 0.0);
    EXPECT_FALSE(empty.usedFastVocoder);

    KokoroAneSynthesisResult twoSeconds;
    twoSeconds.samples.resize(48000);
    // 48000 samples at the default 24000 Hz give 2.0 seconds.
    EXPECT_DOUBLE_EQ(twoSeconds.durationSeconds(), 2.0);
    twoSeconds.sampleRate = 0;
    // A zero sample rate gives 0 seconds instead of a division by zero.
    EXPECT_EQ(twoSeconds.durationSeconds(), 0.0);
}

TEST(KokoroAneStageTest, RawValuesAndBundles) {
    // Raw values are lowerCamel and matched case-sensitively, so "PostAlbert" does not parse.
    EXPECT_EQ(KokoroAneStage::fromRawValue("PostAlbert"), std::nullopt);
    EXPECT_EQ(KokoroAneStage::fromRawValue("postAlbert"), KokoroAneStage::Kind::postAlbert);
    std::string order;
    // The expected string fixes both the order of `allCases` and each stage's bundle name.
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) order += stage.rawValue() + "=" + stage.bundleName() + " ";
    EXPECT_EQ(order, "albert=KokoroAlbert.mlmodelc postAlbert=KokoroPostAlbert.mlmodelc "
                     "alignment=KokoroAlignment.mlmodelc prosody=KokoroProsody_v2.mlmodelc "
                     "noise=KokoroNoise_v2.mlmodelc vocoder=KokoroVocoder.mlmodelc tail=KokoroTail_v2.mlmodelc ");
}
