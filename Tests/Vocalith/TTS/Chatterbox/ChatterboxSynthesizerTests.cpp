#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ChatterboxFakeModels.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

namespace vocalith {
namespace {

using namespace chatterboxtest;
using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

class ChatterboxSynthesizerTest : public FakeChatterboxTest {
  protected:
    // "a" becomes "a." after the clean-up: [255, [en], a, [UNK], 0], five text columns, so the analyzer
    // never holds the stop token back.
    ChatterboxSynthesizer::SpeechTokens run(const ChatterboxSynthesizer& synthesizer,
                                            const std::string& text = "a", const std::string& language = "en",
                                            uint64_t seed = 1) {
        SplitMix64 rng(seed);
        return synthesizer.generateSpeechTokens(text, language, 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, rng);
    }

    ChatterboxError failure(const ChatterboxSynthesizer& synthesizer, const std::string& text = "a",
                            const std::string& language = "en") {
        try {
            run(synthesizer, text, language);
        } catch (const ChatterboxError& error) {
            return error;
        }
        ADD_FAILURE() << "no ChatterboxError";
        return ChatterboxError::processingFailed("none");
    }
};

TEST_F(ChatterboxSynthesizerTest, GeneratesTheScriptedTokensAndFeedsThemBack) {
    // 6561 and 7000 are fed back but are not speech.
    const auto synthesizer = make({{10, 6561, 20, 7000, 30, 6562}});
    const auto result = run(synthesizer, "a", "EN");
    EXPECT_EQ(result.speech, (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(result.generatedTokenCount, 6);

    // Prompt: 3 conditioning rows, five text ids, two start-of-speech rows.
    ASSERT_EQ(prefillInputs.size(), 1u);
    EXPECT_EQ(prefillLength, 3 + 5 + 2);
    const std::vector<float>& embeds = prefillInputs[0];
    const int64_t rowLen = H, batch = 16 * H;
    EXPECT_EQ(embeds[0], 0.0f);
    EXPECT_EQ(embeds[1], -1.0f);                       // conditioning
    EXPECT_EQ(embeds[3 * rowLen], 255.0f * H + 0.0f);  // textEmb[255] + textPos[0]
    EXPECT_EQ(embeds[batch + 3 * rowLen], 0.0f);       // unconditioned: position only
    EXPECT_EQ(embeds[batch + 4 * rowLen + 1], 0.25f * (H + 1));
    EXPECT_EQ(embeds[8 * rowLen], 0.5f * 6561 * H);  // speechEmb[6561] + speechPos[0]
    EXPECT_EQ(embeds[10 * rowLen], 0.0f);            // zero after the prompt

    // Each fed token at position P0 + step, in both batch rows, with speechPos[step + 1].
    EXPECT_EQ(decodePositions, (std::vector<int64_t>{10, 11, 12, 13, 14}));
    ASSERT_EQ(decodeInputs.size(), 5u);
    EXPECT_EQ(decodeInputs[1][0], 0.5f * 6561 * H + 2.0f * 2 * H);
    EXPECT_EQ(decodeInputs[1][H], decodeInputs[1][0]);
    // The decode state holds layer 1's block of the prefill caches.
    EXPECT_EQ(seededK1[0], (std::vector<float>{3, 3.5, 4, 4.5, 5, 5.5}));

    // Same seed, same models: same tokens.
    EXPECT_EQ(run(synthesizer, "a", "en").speech, result.speech);
}

TEST_F(ChatterboxSynthesizerTest, RefusesRequestsItCannotVoice) {
    const auto synthesizer = make({{10, 6562}});
    const ChatterboxError language = failure(synthesizer, "a", "ZH");
    EXPECT_EQ(language.kind(), ChatterboxError::Kind::unsupportedLanguage);
    EXPECT_NE(language.description().find("'zh'"), std::string::npos);
    EXPECT_TRUE(prefillInputs.empty());

    for (const std::string& blank : {std::string(), std::string(" \n\t ")}) {
        const ChatterboxError error = failure(synthesizer, blank);
        EXPECT_EQ(error.description(), "Chatterbox synthesis failed: no text to speak");
    }
    EXPECT_TRUE(prefillInputs.empty());

    // 3 conditioning rows + 2 start rows leave 11 of 16 for text ids: markers, tag, letters and the
    // [UNK] of the added full stop. Seven letters fit, and the run ends when the context is full
    // (31 - 16 = 15 steps); eight do not.
    Script many;
    for (int32_t t = 0; t < 40; ++t) many.tokens.push_back(100 + t);
    const auto full = run(make(many), "abababa");
    EXPECT_EQ(full.speech.size(), 15u);
    EXPECT_EQ(full.generatedTokenCount, 15);
    // The last step's prediction runs too, though its outputs go unread.
    EXPECT_EQ(decodePositions.size(), 15u);
    const ChatterboxError tooLong = failure(synthesizer, "abababab");
    EXPECT_EQ(tooLong.description(), ChatterboxError::textTooLong(12, 11).description());
    // A text that cannot fit is refused from its length before it goes through the merges, and says so:
    // the bytes the merges would see (tag and full stop included) over the longest token ("[SPACE]", 7
    // bytes), plus the two markers, are the least count it could tokenize to.
    const ChatterboxError refused = failure(synthesizer, std::string(1 << 16, 'a'));
    ASSERT_EQ(refused.kind(), ChatterboxError::Kind::textTooLong);
    EXPECT_EQ(refused.description(),
              "Text tokenizes to at least 9365 BPE tokens (65541 bytes, at most 7 a token, and 2 markers) "
              "but the usable "
              "budget is 11 (the prefill window minus the voice's conditioning); split the text");
    // At the bound: 58 letters are 63 bytes with tag and full stop, 9 tokens at least and the markers, which
    // fits, so they are tokenized and refused by their own count; one letter more is refused unread.
    EXPECT_EQ(failure(synthesizer, std::string(58, 'a')).description(),
              ChatterboxError::textTooLong(62, 11).description());
    EXPECT_EQ(failure(synthesizer, std::string(59, 'a')).description(),
              ChatterboxError::textTooLongBeforeTokenizing(12, 64, 7, 2, 11).description());
    // Those bytes are counted after lower-casing: 26 Kelvin signs are 78 bytes as written but 26 letters to
    // the merges, which fit the bound, so the refusal is of their own count.
    const ChatterboxError kelvin = failure(synthesizer, [] {
        std::string text;
        for (int i = 0; i < 26; ++i) text += "\u212A";
        return text;
    }());
    EXPECT_THAT(kelvin.description(), ::testing::StartsWith("Text tokenizes to 30 BPE tokens"))
        << kelvin.description();
}

TEST_F(ChatterboxSynthesizerTest, EndsWithoutSpeechOrPastTheFlowBucketAsErrors) {
    EXPECT_EQ(failure(make({{6562}})).description(),
              "Chatterbox synthesis failed: no speech tokens generated");

    // Budget 20 - 4 prompt tokens = 16: the seventeenth speech token fails at once, not after the loop.
    Script many;
    for (int32_t t = 0; t < 40; ++t) many.tokens.push_back(100 + t);
    const ChatterboxError error = failure(make(many));
    EXPECT_EQ(error.description(), ChatterboxError::generationTooLong(17, 16).description());
    EXPECT_EQ(decodeInputs.size(), 16u);

    Script exact;
    for (int32_t t = 0; t < 16; ++t) exact.tokens.push_back(100 + t);
    exact.tokens.push_back(6562);
    EXPECT_EQ(run(make(exact)).speech.size(), 16u);
}

TEST_F(ChatterboxSynthesizerTest, MissingOrShortOutputsFail) {
    Script noV{{10, 6562}};
    noV.dropKvV = true;
    EXPECT_EQ(failure(make(noV)).description(), "Chatterbox synthesis failed: prefill outputs missing");
    Script shortLogits{{10, 6562}};
    shortLogits.logitCount = kVocab;
    EXPECT_EQ(failure(make(shortLogits)).kind(), ChatterboxError::Kind::processingFailed);
}

TEST_F(ChatterboxSynthesizerTest, TurnsTokensIntoTrimmedFadedSamplesWithSeededNoise) {
    const auto synthesizer = make({{10, 20, 30, 6562}});
    const auto result = synthesizer.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 7);
    EXPECT_EQ(result.speechTokenCount, 3);
    EXPECT_EQ(result.generatedTokenCount, 4);

    // Prompt tokens, then speech, then zeros; lengths; the voice's features and embedding.
    const std::vector<float> tokens = flowInputs.multiArray("tokens").toFloats();
    EXPECT_EQ(std::vector<float>(tokens.begin(), tokens.begin() + 8),
              (std::vector<float>{1, 2, 3, 4, 10, 20, 30, 0}));
    EXPECT_EQ(flowInputs.multiArray("token_len").value(0), 7);
    EXPECT_EQ(flowInputs.multiArray("prompt_len").value(0), 4);
    EXPECT_EQ(flowInputs.multiArray("prompt_feat").value(639), 639);
    EXPECT_EQ(flowInputs.multiArray("prompt_feat").value(640), 0);
    EXPECT_TRUE(std::ranges::equal(flowInputs.multiArray("embedding").toFloats(), ramp(192)));

    // The generator goes on from the sampler's four draws: z band by band over 14 frames, the phases,
    // then every noise value.
    SplitMix64 replay(7);
    for (int i = 0; i < 4; ++i) replay.nextUnit();
    const std::vector<float> z = flowInputs.multiArray("z").toFloats();
    for (int64_t band = 0; band < 80; ++band) {
        for (int64_t j = 0; j < kFrames; ++j) {
            const float expected = j < 14 ? static_cast<float>(replay.nextGaussian()) : 0.0f;
            ASSERT_EQ(z[static_cast<size_t>(band * kFrames + j)], expected) << band << " " << j;
        }
    }
    const std::vector<float> phase = vocoderInputs.multiArray("phase_vec").toFloats();
    ASSERT_EQ(phase.size(), 9u);
    EXPECT_EQ(phase[0], 0.0f);
    for (size_t h = 1; h < 9; ++h) {
        const auto u = static_cast<float>(replay.nextUnit());
        EXPECT_EQ(phase[h], (u + u) * 3.1415925f - 3.1415925f);
        EXPECT_LE(std::abs(phase[h]), 3.1415925f);
    }
    const std::vector<float> noise = vocoderInputs.multiArray("noise").toFloats();
    ASSERT_EQ(noise.size(), static_cast<size_t>(9 * kFrames * 480));
    for (float value : noise) ASSERT_EQ(value, static_cast<float>(replay.nextGaussian()));

    // The vocoder sees the six speech frames of each band moved to the front, the eight prompt frames
    // dropped.
    const std::vector<float> mel = vocoderInputs.multiArray("mel").toFloats();
    EXPECT_EQ(mel[0], 8.0f);
    EXPECT_EQ(mel[5], 13.0f);
    EXPECT_EQ(mel[6], 0.0f);
    EXPECT_EQ(mel[static_cast<size_t>(kFrames) + 2], 1010.0f);

    // 960 samples per token: silent, faded in, then as the vocoder made them.
    ASSERT_EQ(result.samples.size(), 2880u);
    for (size_t i = 0; i < 481; ++i) ASSERT_EQ(result.samples[i], 0.0f) << i;
    EXPECT_GT(result.samples[700], 0.0f);
    EXPECT_LT(result.samples[700], 1.0f);
    EXPECT_LT(result.samples[600], result.samples[700]);
    EXPECT_EQ(result.samples[959], 1.0f);
    EXPECT_EQ(result.samples[2879], 1.0f);

    const auto again = synthesizer.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 7);
    EXPECT_EQ(again.samples, result.samples);
    EXPECT_EQ(flowInputs.multiArray("z").toFloats(), z);
    synthesizer.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 8);
    EXPECT_NE(flowInputs.multiArray("z").toFloats(), z);
}

TEST_F(ChatterboxSynthesizerTest, ShortOrMissingAudioStages) {
    Script shortAudio{{10, 6562}};
    shortAudio.audioLength = 300;
    const auto quiet = make(shortAudio).synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 1);
    EXPECT_EQ(quiet.samples, std::vector<float>(300, 0.0f));

    const auto fail = [&](const Script& script) {
        try {
            make(script).synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 1);
        } catch (const ChatterboxError& error) {
            return error.description();
        }
        return std::string("no error");
    };
    Script noMel{{10, 6562}};
    noMel.flowMissing = true;
    EXPECT_EQ(fail(noMel), "Chatterbox synthesis failed: flow output missing");
    Script noAudio{{10, 6562}};
    noAudio.audioMissing = true;
    EXPECT_EQ(fail(noAudio), "Chatterbox synthesis failed: vocoder output missing");
    Script shortMel{{10, 6562}};
    shortMel.melCount = 80 * kFrames - 1;
    EXPECT_EQ(fail(shortMel).rfind("Chatterbox synthesis failed: flow output holds", 0), 0u);
}

TEST(ChatterboxSamplerTest, StagesShapeTheDraw) {
    // Greedy-like: a clear winner is drawn whatever the seed.
    for (uint64_t seed : {0u, 1u, 99u}) {
        std::vector<float> logits{0, 0, 30, 0};
        SplitMix64 rng(seed);
        EXPECT_EQ(ChatterboxSynthesizer::sample(logits, std::vector<int32_t>{}, 0.8f, 1.0f, 0.0f, 1.0f, rng),
                  2);
    }
    // The penalty divides positive scores of tokens already generated: 4 / 2 = 2 loses to 3.
    {
        std::vector<float> logits{4, 3, -50, -50};
        SplitMix64 rng(5);
        EXPECT_EQ(
            ChatterboxSynthesizer::sample(logits, std::vector<int32_t>{0, 0}, 1e-9f, 2.0f, 0.0f, 1.0f, rng),
            1);
    }
    // Min-p removes what falls below minP times the best; top-p keeps the smallest head reaching topP.
    {
        std::vector<float> logits{std::log(0.6f), std::log(0.3f), std::log(0.1f)};
        SplitMix64 rng(1);
        ChatterboxSynthesizer::sample(logits, std::vector<int32_t>{}, 1.0f, 1.0f, 0.2f, 1.0f, rng);
        EXPECT_NEAR(logits[0], 0.6f / 0.9f, 1e-5);
        EXPECT_EQ(logits[2], 0.0f);
    }
    {
        std::vector<float> logits{std::log(0.3f), std::log(0.6f), std::log(0.1f)};
        SplitMix64 rng(1);
        ChatterboxSynthesizer::sample(logits, std::vector<int32_t>{}, 1.0f, 1.0f, 0.0f, 0.8f, rng);
        EXPECT_NEAR(logits[0], 1.0f / 3.0f, 1e-5);
        EXPECT_NEAR(logits[1], 2.0f / 3.0f, 1e-5);
        EXPECT_EQ(logits[2], 0.0f);
    }
    // A forced end: only the stop token has any probability.
    {
        std::vector<float> logits(8194, -32768.0f);
        logits[6562] = 32768.0f;
        SplitMix64 rng(3);
        EXPECT_EQ(
            ChatterboxSynthesizer::sample(logits, std::vector<int32_t>{6561}, 0.8f, 2.0f, 0.05f, 1.0f, rng),
            6562);
    }
    // One draw per call, the same sequence for the same seed.
    SplitMix64 a(11), b(11);
    std::vector<float> flat(16, 0.0f), again(16, 0.0f);
    EXPECT_EQ(ChatterboxSynthesizer::sample(flat, std::vector<int32_t>{}, 1.0f, 1.0f, 0.0f, 1.0f, a),
              ChatterboxSynthesizer::sample(again, std::vector<int32_t>{}, 1.0f, 1.0f, 0.0f, 1.0f, b));
    b = SplitMix64(11);
    b.next();
    EXPECT_EQ(a.state, b.state);
}

TEST(ChatterboxSamplerTest, ScoresWithoutAnyFiniteValueGiveTokenZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (std::vector<float> logits :
         {std::vector<float>{nan, nan}, std::vector<float>{-inf, -inf}, std::vector<float>{}}) {
        SplitMix64 rng(1), probe(1);
        EXPECT_EQ(ChatterboxSynthesizer::sample(logits, std::vector<int32_t>{}, 0.8f, 1.0f, 0.05f, 0.9f, rng),
                  0);
        probe.next();
        EXPECT_EQ(rng.state, probe.state);
    }
    // A NaN among finite scores is never drawn.
    std::vector<float> mixed{nan, 1.0f, nan};
    SplitMix64 rng(1);
    EXPECT_EQ(ChatterboxSynthesizer::sample(mixed, std::vector<int32_t>{}, 1.0f, 1.0f, 0.0f, 0.5f, rng), 1);
    // A half-precision score that overflowed to +inf is the surest token, not a reason to fail.
    for (uint64_t seed : {1u, 2u, 3u}) {
        std::vector<float> overflowed{0.0f, 5.0f, inf, -inf};
        SplitMix64 draw(seed);
        EXPECT_EQ(
            ChatterboxSynthesizer::sample(overflowed, std::vector<int32_t>{}, 0.8f, 2.0f, 0.05f, 0.9f, draw),
            2);
    }
}

}  // namespace
}  // namespace vocalith
