/*
 * Drives LuxTtsSynthesizer end to end against scripted models from FakeModels, loaded through a
 * LuxTtsModelStore in a temporary cache. Each test builds a Pass, sets the fakes' script or
 * per-model overrides, calls synthesize, and reads back frame counts, samples and the decoder and
 * vocoder calls the fakes recorded. The expected numbers trace the chain: prompt frames from audio
 * length, generated frames from the token rate and speed, then the vocoder bucket from generated
 * frames. After that come trimming, clipping and loudness restore.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "LuxTtsFakeModels.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"

using namespace vocalith;
using luxtts_test::FakeModels;
using quillet::test::TempDir;
namespace ml = platform::ml;

namespace {

// Fixture for one synthesizer. The cache is written before the store is built, and the store is
// loaded before the synthesizer receives it. As a result, every synthesize call finds loaded
// models until a test calls unload.
struct Pass {
    TempDir dir;
    FakeModels fakes;
    std::shared_ptr<LuxTtsModelStore> store;
    std::unique_ptr<LuxTtsSynthesizer> synthesizer;

    Pass() {
        FakeModels::writeCache(dir / "luxtts");
        store = std::make_shared<LuxTtsModelStore>(dir.path(), "gpu", std::nullopt, fakes.loader());
        store->loadIfNeeded();
        synthesizer = std::make_unique<LuxTtsSynthesizer>(AppLogger("LuxTtsSynthesizer"), store);
    }
};

// A 180 Hz sine sampled at 24 kHz; its RMS is amplitude / √2, which the loudness test relies on.
std::vector<float> sineTone(int count, float amplitude) {
    std::vector<float> samples(count);
    for (int i = 0; i < count; ++i)
        samples[i] = amplitude * std::sin(2.0f * 3.14159265f * 180.0f * i / 24000.0f);
    return samples;
}

std::vector<int> ids(int count) {
    // Token id 12 repeated; only the counts matter to the synthesizer's arithmetic.
    return std::vector<int>(count, 12);
}

// The description of the inference failure a standard pass ends in.
std::string inferenceFailure(Pass& pass) {
    try {
        // Uses the same 10 prompt tokens, 20 text tokens and 1 s of prompt as the passing tests,
        // so only an overridden model output can fail.
        pass.synthesizer->synthesize(ids(10), ids(20), sineTone(24000, 0.3f), 1.0f, 1);
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::inferenceFailed);
        return error.description();
    }
    // Returned when nothing throws, so an expected-message comparison still fails visibly.
    return "no failure";
}

}  // namespace

// 1 s of prompt gives 94 frames; 10 prompt tokens speak at 9.4 frames per token.
TEST(LuxTtsSynthesizerTest, OnePass) {
    Pass pass;
    // Every vocoder bucket yields bucket × 512 samples of 3.0, far above full scale.
    pass.fakes.script = [](int, int, int bucket) { return std::vector<float>(bucket * 512, 3.0f); };
    const auto result = pass.synthesizer->synthesize(ids(10), ids(20), sineTone(24000, 0.3f), 1.0f, 42);
    EXPECT_EQ(result.promptFrames, 94);
    // 94 / 10 × 20 = 188 generated frames, and 94 + 188 = 282 is the features length the decoder
    // sees.
    EXPECT_EQ(result.generatedFrames, 188);
    EXPECT_EQ(result.featuresLength, 282);
    EXPECT_EQ(result.sampleRate, 48000);
    // The vocoder returned 282 × 512 samples, but the result keeps 187 × 512, one frame fewer than
    // the generated frames.
    EXPECT_EQ(result.samples.size(), 187u * 512u);
    for (const float sample : result.samples) ASSERT_EQ(sample, 1.0f);  // clipped
    EXPECT_EQ(result.redraws, 0);
    // There are four decoder calls, one per step, at the schedule's first four times; the final
    // boundary 1 is never evaluated.
    ASSERT_EQ(pass.fakes.decoderCalls.size(), 4u);
    const std::vector<float> times = {0.0f, 1.0f / 7, 1.0f / 3, 3.0f / 5};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(pass.fakes.decoderCalls[k].t, times[k]);
        EXPECT_EQ(pass.fakes.decoderCalls[k].frames, 282);
    }
    // The first decoder input starts with the values startingNoise gives for seed 42, so the
    // starting noise depends only on the seed.
    EXPECT_EQ(pass.fakes.decoderCalls[0].firstValues,
              std::vector<float>(LuxTtsSynthesizer::startingNoise(4, 42)));
    EXPECT_EQ(pass.fakes.vocoderBuckets, std::vector<int>{282});

    // One more generated frame takes the large vocoder; speed 2 halves the frames, rounding up.
    const auto large = pass.synthesizer->synthesize(ids(10), ids(31), sineTone(24000, 0.3f), 1.0f, 42);
    // 9.4 × 31 = 291.4 rounds up to 292, which is past the 282 frames the small vocoder takes, so
    // bucket 555 runs. At speed 2, 145.7 rounds up to 146.
    EXPECT_EQ(large.generatedFrames, 292);
    EXPECT_EQ(pass.fakes.vocoderBuckets.back(), 555);
    EXPECT_EQ(pass.synthesizer->synthesize(ids(10), ids(31), sineTone(24000, 0.3f), 2.0f, 42).generatedFrames,
              146);
}

TEST(LuxTtsSynthesizerTest, QuietPromptsAreRaisedAndRestored) {
    Pass pass;
    // Constant 0.8 output, so any change in level comes only from loudness handling.
    pass.fakes.script = [](int, int, int bucket) { return std::vector<float>(bucket * 512, 0.8f); };
    // With a prompt RMS of 0.05 the output comes back at half, 0.8 → 0.4. With an RMS of 0.2 it
    // stays at 0.8.
    const auto quiet =
        pass.synthesizer->synthesize(ids(10), ids(20), sineTone(24000, 0.05f * std::sqrt(2.0f)), 1.0f, 7);
    EXPECT_NEAR(quiet.samples[100], 0.4f, 1e-3);
    const auto loud =
        pass.synthesizer->synthesize(ids(10), ids(20), sineTone(24000, 0.2f * std::sqrt(2.0f)), 1.0f, 7);
    EXPECT_FLOAT_EQ(loud.samples[100], 0.8f);
    // The prompt is capped at 5 s: a longer one gives the same pass.
    auto longPrompt = sineTone(120001, 0.3f);
    // 120001 samples is one past 5 s at 24 kHz. Dropping that sample must not change the result,
    // and 5 s yields 469 prompt frames.
    const auto capped = pass.synthesizer->synthesize(ids(50), ids(20), longPrompt, 1.0f, 7);
    longPrompt.pop_back();
    EXPECT_EQ(capped.promptFrames, 469);
    EXPECT_EQ(pass.synthesizer->synthesize(ids(50), ids(20), longPrompt, 1.0f, 7).samples, capped.samples);
}

TEST(LuxTtsSynthesizerTest, InputChecks) {
    Pass pass;
    const auto prompt = sineTone(24000, 0.3f);
    struct Case {
        std::vector<int> promptIds, textIds;
        std::vector<float> audio;
        float speed;
        std::string message;
    };
    // With 94 prompt frames, the later cases work out as follows. 200 + 56 = 256 tokens leave no
    // room for the pad slot. 94 + 94 × 10 = 1034 frames exceeds 1024. 94 / 94 × 1 = 1 generated
    // frame is too few. 94 / 2 × 12 = 564 generated frames exceeds the largest vocoder bucket. 94
    // + ⌈94 / 200 × 50⌉ = 118 frames is fewer than 250 tokens. Speeds print through shortestFloat,
    // so 0 reads "0.0".
    const std::vector<Case> cases = {
        {{}, ids(5), prompt, 1.0f, "LuxTTS tokenizer failure: prompt produced no tokens"},
        {ids(5), {}, prompt, 1.0f, "LuxTTS tokenizer failure: text produced no tokens"},
        {ids(5), ids(5), {}, 1.0f, "LuxTTS prompt audio invalid: no samples"},
        {ids(5), ids(5), prompt, 0.0f, "LuxTTS prompt audio invalid: speed must be > 0 (got 0.0)"},
        {ids(5), ids(5), prompt, -1.5f, "LuxTTS prompt audio invalid: speed must be > 0 (got -1.5)"},
        {ids(5), ids(5), prompt, NAN, "LuxTTS prompt audio invalid: speed must be > 0 (got nan)"},
        {ids(5), ids(5), std::vector<float>(24000, 0.0f), 1.0f,
         "LuxTTS prompt audio invalid: prompt audio is silent"},
        {ids(5), ids(5), std::vector<float>(24000, INFINITY), 1.0f,
         "LuxTTS prompt audio invalid: prompt audio holds non-finite samples"},
        {ids(5), ids(5), std::vector<float>(24000, NAN), 1.0f,
         "LuxTTS prompt audio invalid: prompt audio holds non-finite samples"},
        {ids(5), ids(5), sineTone(127, 0.3f), 1.0f,
         "LuxTTS prompt audio invalid: prompt too short for one mel frame"},
        {ids(200), ids(56), prompt, 1.0f,
         "LuxTTS input exceeds the fixed model shape bucket: prompt + text tokens 256 + pad slot > 256"},
        {ids(1), ids(10), prompt, 1.0f,
         "LuxTTS input exceeds the fixed model shape bucket: features length 1034 > 1024 frames (shorter "
         "text or "
         "shorter prompt required)"},
        {ids(94), ids(1), prompt, 1.0f,
         "LuxTTS tokenizer failure: estimated only 1 generated frames \u2014 text too short"},
        {ids(2), ids(12), prompt, 1.0f,
         "LuxTTS input exceeds the fixed model shape bucket: generated frames 564 exceed the largest "
         "vocoder bucket (555)"},
        {ids(200), ids(50), prompt, 1.0f,
         "LuxTTS duration estimate is degenerate: features length 118 < token count 250 yields < 1 frame per "
         "token, which "
         "would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
    };
    for (const Case& c : cases) {
        try {
            // Each message must match exactly, so wording changes in LuxTtsError show up here.
            pass.synthesizer->synthesize(c.promptIds, c.textIds, c.audio, c.speed, 1);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const LuxTtsError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
    }
    // The limits themselves are accepted: 255 tokens, 128 samples, two generated frames.
    EXPECT_NO_THROW(pass.synthesizer->synthesize(ids(2), ids(253), sineTone(24000 * 5, 0.3f), 200.0f, 1));
    // One text token at speed 0.5 gives two generated frames, and the result is one 512-sample
    // frame, as with 188 → 187 above.
    EXPECT_EQ(pass.synthesizer->synthesize(ids(1), ids(1), sineTone(128, 0.3f), 0.5f, 1).samples.size(),
              512u);
}

TEST(LuxTtsSynthesizerTest, BrokenModelOutputs) {
    Pass pass;
    const auto run = [&] { return inferenceFailure(pass); };
    // An output named "other" is missing token_embeds, so it is refused by name before any shape
    // check.
    pass.fakes.encoderOverride = [] {
        return ml::FeatureProvider({{"other", ml::MultiArray({1, 256, 100}, ml::DataType::float32)}});
    };
    EXPECT_EQ(run(), "LuxTTS inference failed at TextEncoder: no token_embeds");
    // A float16 output is refused even at the expected shape.
    pass.fakes.encoderOverride = [] {
        return ml::FeatureProvider({{"token_embeds", ml::MultiArray({1, 256, 100}, ml::DataType::float16)}});
    };
    EXPECT_EQ(run(),
              "LuxTTS inference failed at TextEncoder: unexpected output layout: shape [1, 256, 100] strides "
              "[25600, 100, 1] dtype 65552 for 31\u00D7100 read");
    // Only 20 rows are present where the read needs 31 × 100, that is 10 prompt tokens, 20 text
    // tokens and the pad slot.
    pass.fakes.encoderOverride = [] {
        return ml::FeatureProvider({{"token_embeds", ml::MultiArray({1, 20, 100}, ml::DataType::float32)}});
    };
    EXPECT_EQ(run(),
              "LuxTTS inference failed at TextEncoder: unexpected output layout: shape [1, 20, 100] strides "
              "[2000, 100, 1] dtype 65568 for 31\u00D7100 read");
    pass.fakes.encoderOverride = nullptr;
    // Decoder failures name the step; step 0 is the first call.
    pass.fakes.decoderOverride = [] {
        return ml::FeatureProvider({{"u", ml::MultiArray({1}, ml::DataType::float32)}});
    };
    EXPECT_EQ(run(), "LuxTTS inference failed at FmDecoder step 0: no v output");
    pass.fakes.decoderOverride = [] {
        // A rank-2 decoder output is refused; only the message prefix is compared.
        return ml::FeatureProvider({{"v", ml::MultiArray({1024, 99}, ml::DataType::float32)}});
    };
    EXPECT_EQ(
        run().rfind("LuxTTS inference failed at FmDecoder step 0: unexpected output layout: shape [1024, 99]",
                    0),
        0u);
    pass.fakes.decoderOverride = nullptr;
    // The vocoder is named by its bucket, which is 282 for these inputs.
    pass.fakes.vocoderOverride = [] {
        return ml::FeatureProvider({{"wave", ml::MultiArray({1, 10}, ml::DataType::float32)}});
    };
    EXPECT_EQ(run(), "LuxTTS inference failed at Vocoder282: no audio output");
    // A short vocoder output is returned as it is; a rank-1 one is refused.
    pass.fakes.vocoderOverride = [] {
        return ml::FeatureProvider({{"audio", ml::MultiArray({1, 1000}, ml::DataType::float32)}});
    };
    // 1000 samples is less than the 187 × 512 the trim keeps, and it passes through unchanged.
    EXPECT_EQ(pass.synthesizer->synthesize(ids(10), ids(20), sineTone(24000, 0.3f), 1.0f, 1).samples.size(),
              1000u);
    pass.fakes.vocoderOverride = [] {
        return ml::FeatureProvider({{"audio", ml::MultiArray({5000}, ml::DataType::float32)}});
    };
    EXPECT_EQ(run().rfind("LuxTTS inference failed at Vocoder282: unexpected output layout", 0), 0u);
    // NaN samples come out as silence.
    pass.fakes.vocoderOverride = [] {
        // Only sample 3 is NaN, and it comes out as 0.0.
        ml::MultiArray audio({1, 1000}, ml::DataType::float32);
        audio.data<float>()[3] = NAN;
        return ml::FeatureProvider({{"audio", audio}});
    };
    EXPECT_EQ(pass.synthesizer->synthesize(ids(10), ids(20), sineTone(24000, 0.3f), 1.0f, 1).samples[3],
              0.0f);
    // After unload the store holds no models, so synthesize reports notInitialized instead of an
    // inference failure.
    pass.store->unload();
    try {
        pass.synthesizer->synthesize(ids(10), ids(20), sineTone(24000, 0.3f), 1.0f, 1);
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::notInitialized);
    }
}

TEST(LuxTtsSynthesizerTest, NoiseIsSeeded) {
    // 20000 draws make the mean and mean-square tolerances below meaningful.
    const auto a = LuxTtsSynthesizer::startingNoise(20000, 42);
    EXPECT_EQ(a, LuxTtsSynthesizer::startingNoise(20000, 42));
    EXPECT_NE(a, LuxTtsSynthesizer::startingNoise(20000, 43));
    // Seed 0 produces the same noise as the fixed value on the other side.
    EXPECT_EQ(LuxTtsSynthesizer::startingNoise(100, 0),
              LuxTtsSynthesizer::startingNoise(100, 0xDEADBEEFCAFEBABEULL));
    double sum = 0, squares = 0;
    for (const float value : a) {
        ASSERT_TRUE(std::isfinite(value));
        sum += value;
        squares += static_cast<double>(value) * value;
    }
    // A mean near 0 and a mean square near 1 are what standard normal draws give.
    EXPECT_NEAR(sum / a.size(), 0.0, 0.03);
    EXPECT_NEAR(squares / a.size(), 1.0, 0.05);
    // Whole values keep a decimal point, so 0 reads "0.0", as in the speed messages above.
    EXPECT_EQ(LuxTtsSynthesizer::shortestFloat(0.0f), "0.0");
    EXPECT_EQ(LuxTtsSynthesizer::shortestFloat(1.0f), "1.0");
    EXPECT_EQ(LuxTtsSynthesizer::shortestFloat(0.7f), "0.7");
}

// An output whose leading dimension is empty holds no element, however long its rows claim to be.
TEST(LuxTtsSynthesizerTest, OutputsWithAnEmptyBatchAreRefused) {
    Pass pass;
    const auto failure = [&] { return inferenceFailure(pass); };
    pass.fakes.encoderOverride = [] {
        // A batch dimension of 0 is refused as a layout error even though 256 × 100 rows are
        // claimed.
        return ml::FeatureProvider({{"token_embeds", ml::MultiArray({0, 256, 100}, ml::DataType::float32)}});
    };
    const std::string encoderFailure = failure();
    EXPECT_EQ(encoderFailure.rfind("LuxTTS inference failed at TextEncoder: unexpected output layout: shape "
                                   "[0, 256, 100]",
                                   0),
              0u)
        << encoderFailure;
    pass.fakes.encoderOverride = nullptr;
    pass.fakes.vocoderOverride = [] {
        // A rank-4 vocoder output with a zero dimension is refused, not read as 5000 samples.
        return ml::FeatureProvider({{"audio", ml::MultiArray({1, 0, 1, 5000}, ml::DataType::float32)}});
    };
    EXPECT_EQ(failure().rfind("LuxTTS inference failed at Vocoder282: unexpected output layout", 0), 0u);
}
