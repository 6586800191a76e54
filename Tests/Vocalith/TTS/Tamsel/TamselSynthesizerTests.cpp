/*
 * Tests for TamselSynthesizer. Token ids go to the text model, which returns a duration row,
 * 224-channel "d" features and 512-channel "asr_tok" features. Each duration is divided by the
 * speed and rounded to a whole number of frames per token. The feature columns are repeated by
 * those counts and passed, with seeded normal noise, to the acoustic model, which returns 600
 * samples a frame. The tests cover the input checks that run before any model, the rounding and
 * validation of durations, expand, the noise generator and the frame limit. They also cover output
 * checks that include strided views, and the text of model errors.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "TamselFakes.hpp"
#include "Vocalith/TTS/Tamsel/Pipeline/TamselSynthesizer.hpp"

namespace vocalith {
namespace {

using namespace tamseltest;
using Kind = TamselError::Kind;

// Returns count ids of value 5 whose first and last are 0; a count of 1 gives a single 0, and 0
// gives an empty vector.
std::vector<int32_t> idsOf(size_t count) {
    std::vector<int32_t> ids(count, 5);
    if (count > 0) ids.front() = ids.back() = 0;
    return ids;
}

class TamselSynthesizerTest : public ::testing::Test {
  protected:
    // Uses speed 1 and seed 7 unless told otherwise, with both fake models.
    std::vector<float> run(const std::vector<int32_t>& ids, float speed = 1.0f, uint64_t seed = 7) {
        return TamselSynthesizer::synthesize(ids, speed, seed, *text, *acoustic);
    }

    FakeModels fakes;
    std::shared_ptr<ml::Model> text = fakes.text();
    std::shared_ptr<ml::Model> acoustic = fakes.acoustic();
};

TEST_F(TamselSynthesizerTest, InputChecksComeBeforeAnyModelRun) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        size_t ids;
        float speed;
        std::string detail;
    } cases[] = {
        {2, 1.0f, "token count 2 out of range (3...512)"},
        {513, 1.0f, "token count 513 out of range (3...512)"},
        {0, 1.0f, "token count 0 out of range (3...512)"},
        {2, 0.0f, "token count 2 out of range (3...512)"},  // the count is checked first
        {3, 0.0f, "speed must be > 0, got 0.0"},
        {3, -1.5f, "speed must be > 0, got -1.5"},
        {3, nan, "speed must be > 0, got nan"},
    };
    // Every case fails as inputProcessingFailed with the same prefix. The 2-token, zero-speed case
    // shows that the count is checked before the speed, and a NaN speed is refused like a
    // non-positive one.
    for (const auto& c : cases) {
        const auto [kind, text] = failure([&] { run(idsOf(c.ids), c.speed); });
        EXPECT_EQ(kind, Kind::inputProcessingFailed) << c.detail;
        EXPECT_EQ(text, "Tamsel input processing failed: " + c.detail);
    }
    // None of the rejected inputs reached the text model.
    EXPECT_TRUE(fakes.textCalls.empty());
    // Both ends, 3 and 512, are accepted. With the default fake durations each token takes 2
    // frames, so 3 tokens give 3 × 2 × 600 samples.
    EXPECT_EQ(run(idsOf(3)).size(), 3u * 2 * 600);
    EXPECT_EQ(run(idsOf(512)).size(), 512u * 2 * 600);
}

TEST_F(TamselSynthesizerTest, FrameCountsRoundHalfToEvenWithAtLeastOneFrame) {
    const struct {
        float duration, speed;
        int64_t frames;
    } cases[] = {
        {0.2f, 1, 1}, {2.5f, 1, 2},    {3.5f, 1, 4}, {1.0f, 2, 1},  // 0.5 rounds to 0, raised to 1
        {3.0f, 2, 2}, {3.0f, 0.5f, 6}, {0.0f, 1, 1}, {-7.0f, 1, 1}, {2.6f, 1, 3},
    };
    // Frames are duration / speed rounded half to even, and never less than 1. For example, 2.5
    // gives 2, 3.5 gives 4 and 3.0 / 2 = 1.5 gives 2. Zero or negative durations give 1.
    for (const auto& c : cases) {
        const float durations[] = {c.duration};
        EXPECT_EQ(TamselSynthesizer::frameCounts(durations, c.speed), std::vector<int64_t>{c.frames})
            << c.duration << " at speed " << c.speed;
    }
}

TEST_F(TamselSynthesizerTest, NonFiniteOrHugeDurationsAreRefusedNotCast) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float duration, speed;
        std::string detail;
    } cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 1, "holds nan at token 1, not a frame count at speed 1.0"},
        {inf, 1, "holds inf at token 1, not a frame count at speed 1.0"},
        {-inf, 1, "holds -inf at token 1, not a frame count at speed 1.0"},
        {1e30f, 1, "holds 1e+30 at token 1, not a frame count at speed 1.0"},
        {3e9f, 1, "holds 3e+09 at token 1, not a frame count at speed 1.0"},
        {1e38f, 0.01f, "holds 1e+38 at token 1, not a frame count at speed 0.01"},  // infinite once scaled
        {2.0f, 1e-40f, "holds 1.0 at token 0, not a frame count at speed 1e-40"},   // the speed is at fault
    };
    // Token 1 carries the bad duration, and every other token has 1.0. 3e9 is refused even though
    // it is finite. In the last case 1.0 / 1e-40 overflows to infinity, so the error names token 0
    // and its raw 1.0, not token 1.
    for (const auto& c : cases) {
        fakes.duration = [&](const std::vector<int32_t>& ids) {
            std::vector<float> durations(ids.size(), 1.0f);
            durations[1] = c.duration;
            return durations;
        };
        const auto [kind, text] = failure([&] { run(idsOf(4), c.speed); });
        EXPECT_EQ(kind, Kind::predictionFailed) << c.duration;
        EXPECT_EQ(text, "Tamsel model prediction failed: output 'duration' " + c.detail);
    }
    // No case reached the acoustic model, so durations are checked in full before it runs.
    EXPECT_TRUE(fakes.acousticCalls.empty());
}

TEST_F(TamselSynthesizerTest, ExpandRepeatsEachTokenColumnPerChannel) {
    const float values[] = {1, 2, 3, 10, 20, 30};  // 2 channels × 3 tokens
    // Token 1 has a count of 0, so it is dropped. Each channel's row of 3 token values becomes 2 +
    // 0 + 3 = 5 frames.
    const int64_t counts[] = {2, 0, 3};
    EXPECT_EQ(TamselSynthesizer::expand(values, 2, counts),
              (std::vector<float>{1, 1, 3, 3, 3, 10, 10, 30, 30, 30}));
}

// Draw i of seed s is mix(s + i × 0x9E3779B97F4A7C15); pairs of draws give a cosine and a sine value.
std::vector<float> referenceNoise(uint64_t seed, size_t count) {
    // Seed 0 is replaced by the golden constant, so seeds 0 and golden give the same noise
    // (checked below).
    const uint64_t golden = 0x9E3779B97F4A7C15ull;
    const uint64_t s = seed == 0 ? golden : seed;
    auto uniform = [&](uint64_t i) {
        uint64_t z = s + i * golden;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 24 bits plus 1, over 2^24, give a value in (0, 1], so the log below never sees
        // 0.
        return float((z >> 40) + 1) / float(1 << 24);
    };
    std::vector<float> noise;
    // Pair p uses draws 2p + 1 and 2p + 2; draw 0 is never used. An odd count drops the last sine
    // value.
    for (uint64_t p = 0; noise.size() < count; ++p) {
        const float r = std::sqrt(-2.0f * std::log(uniform(2 * p + 1)));
        const float theta = uniform(2 * p + 2) * std::bit_cast<float>(uint32_t{0x40C90FDA});
        noise.push_back(std::cos(theta) * r);
        if (noise.size() < count) noise.push_back(std::sin(theta) * r);
    }
    return noise;
}

TEST_F(TamselSynthesizerTest, NoiseIsSeededSplitMixBoxMuller) {
    for (uint64_t seed : {uint64_t{1}, uint64_t{42}, std::numeric_limits<uint64_t>::max()})
        for (size_t count : {size_t{1}, size_t{5}, size_t{600}})
            EXPECT_EQ(TamselSynthesizer::noise(seed, count), referenceNoise(seed, count))
                << seed << " " << count;
    EXPECT_EQ(TamselSynthesizer::noise(0, 64), TamselSynthesizer::noise(0x9E3779B97F4A7C15ull, 64));
    EXPECT_NE(TamselSynthesizer::noise(1, 64), TamselSynthesizer::noise(2, 64));
    // Roughly standard normal over many values.
    const std::vector<float> many = TamselSynthesizer::noise(9, 200000);
    double sum = 0, squares = 0;
    for (float v : many) {
        sum += v;
        squares += double(v) * v;
    }
    EXPECT_NEAR(sum / many.size(), 0.0, 0.01);
    EXPECT_NEAR(squares / many.size(), 1.0, 0.02);
}

TEST_F(TamselSynthesizerTest, ChunkGoesThroughBothModelsToTwentyFourKilohertzSamples) {
    // At speed 1 these round to 1, 2, 4, 1 and 1 frames: 0.2 rounds to 0 and is raised to 1, and
    // 1.4 rounds to 1. That gives 9 frames.
    fakes.duration = [](const std::vector<int32_t>&) {
        return std::vector<float>{1.0f, 2.5f, 3.5f, 0.2f, 1.4f};
    };
    const std::vector<int32_t> ids{0, 3, 9, 4, 0};
    const std::vector<float> samples = run(ids, 1.0f, 11);

    ASSERT_EQ(fakes.textCalls.size(), 1u);
    EXPECT_EQ(fakes.textCalls[0], ids);
    const std::vector<int64_t> counts{1, 2, 4, 1, 1};
    const int64_t frames = 9;
    ASSERT_EQ(fakes.acousticCalls.size(), 1u);
    const auto& call = fakes.acousticCalls[0];
    EXPECT_EQ(call.frames, frames);
    // Rebuilds the fake text outputs in channel-major order, index c × 5 + k. "d" takes the first
    // 224 channels, and asr_tok is the negated feature over 512 channels.
    std::vector<float> d(224 * 5), asr(512 * 5);
    for (int64_t c = 0; c < 512; ++c)
        for (int64_t k = 0; k < 5; ++k) {
            if (c < 224) d[c * 5 + k] = feature(c, k);
            asr[c * 5 + k] = -feature(c, k);
        }
    EXPECT_EQ(call.en, TamselSynthesizer::expand(d, 224, counts));
    EXPECT_EQ(call.asr, TamselSynthesizer::expand(asr, 512, counts));
    // The last token gets exactly 1 frame, so the final value of en is channel 223 at token 4.
    EXPECT_EQ(call.en[224 * frames - 1], feature(223, 4));
    // The fake returns its noise input: 600 samples a frame of the seed's noise, unchanged.
    EXPECT_EQ(samples, TamselSynthesizer::noise(11, frames * 600));

    // Twice the speed halves the frames (at least one each).
    EXPECT_EQ(run(ids, 2.0f).size(), size_t(1 + 1 + 2 + 1 + 1) * 600);
}

TEST_F(TamselSynthesizerTest, FrameLimitIsInclusive) {
    // 4 × 1000 = 4000 frames equals the limit and is accepted. One more frame throws
    // durationOverflow carrying both counts.
    fakes.duration = [](const std::vector<int32_t>&) { return std::vector<float>{1000, 1000, 1000, 1000}; };
    EXPECT_EQ(run(idsOf(4)).size(), 4000u * 600);

    fakes.duration = [](const std::vector<int32_t>&) { return std::vector<float>{1000, 1000, 1000, 1001}; };
    try {
        run(idsOf(4));
        ADD_FAILURE() << "no error";
    } catch (const TamselError& error) {
        EXPECT_EQ(error.kind(), Kind::durationOverflow);
        EXPECT_EQ(error.frames(), 4001);
        EXPECT_EQ(error.maxFrames(), 4000);
        EXPECT_EQ(error.description(),
                  "Predicted duration 4001 frames exceeds the model limit (4000); shorten the input.");
    }
    // The one acoustic call comes from the accepted run, so the overflowing run stopped before the
    // acoustic model.
    EXPECT_EQ(fakes.acousticCalls.size(), 1u);
}

// Builds an array of the given shape and type with every element set to value.
ml::MultiArray filled(const ml::Shape& shape, ml::DataType type, float value) {
    ml::MultiArray array(shape, type);
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
    return array;
}

// Each case breaks one text output. A scalar "duration" counts as missing, float16 is refused, and
// a [5, 1] duration is refused even though it holds 5 values; the expected size is printed as
// channels×tokens.
TEST_F(TamselSynthesizerTest, OutputsAreCheckedBeforeTheyAreRead) {
    const int64_t n = 5;
    const ml::MultiArray duration = filled({1, n}, ml::DataType::float32, 1);
    const ml::MultiArray d = filled({1, 224, n}, ml::DataType::float32, 0.5f);
    const ml::MultiArray asr = filled({1, 512, n}, ml::DataType::float32, 0.5f);
    const struct {
        ml::FeatureProvider outputs;
        std::string detail;
    } cases[] = {
        {{{"duration", duration}, {"asr_tok", asr}}, "missing output 'd'"},
        {{{"duration", ml::FeatureValue::int64(3)}, {"d", d}, {"asr_tok", asr}}, "missing output 'duration'"},
        {{{"duration", filled({1, n}, ml::DataType::float16, 1)}, {"d", d}, {"asr_tok", asr}},
         "output 'duration' is not float32"},
        {{{"duration", duration}, {"d", filled({1, 224, n - 1}, ml::DataType::float32, 0)}, {"asr_tok", asr}},
         "output 'd' has shape [1, 224, 4], expected 224\u00D75"},
        {{{"duration", duration}, {"d", d}, {"asr_tok", filled({1, 511, n}, ml::DataType::float32, 0)}},
         "output 'asr_tok' has shape [1, 511, 5], expected 512\u00D75"},
        {{{"duration", filled({n, 1}, ml::DataType::float32, 1)}, {"d", d}, {"asr_tok", asr}},
         "output 'duration' has shape [5, 1], expected 1\u00D75"},
    };
    for (const auto& c : cases) {
        fakes.textOverride = [&](int64_t) { return c.outputs; };
        const auto [kind, text] = failure([&] { run(idsOf(n)); });
        EXPECT_EQ(kind, Kind::predictionFailed);
        EXPECT_EQ(text, "Tamsel model prediction failed: " + c.detail);
    }
    // Every output failure stops the run before the acoustic model.
    EXPECT_TRUE(fakes.acousticCalls.empty());

    // An audio output of shape [1, 1, n] reads like one of [1, n]; one sample short is refused.
    fakes.textOverride = nullptr;
    // 3 tokens at 2 frames each need 3600 samples. A [1, 1, 3600] audio output is accepted, and
    // [1, 3599] is refused.
    fakes.acousticOverride = [](int64_t samples) {
        return ml::FeatureProvider{{"audio", filled({1, 1, samples}, ml::DataType::float32, 0.25f)}};
    };
    EXPECT_EQ(run(idsOf(3)), std::vector<float>(3 * 2 * 600, 0.25f));
    fakes.acousticOverride = [](int64_t samples) {
        return ml::FeatureProvider{{"audio", filled({1, samples - 1}, ml::DataType::float32, 0)}};
    };
    EXPECT_EQ(failure([&] { run(idsOf(3)); }).second,
              "Tamsel model prediction failed: output 'audio' has shape [1, 3599], expected 1\u00D73600");
}

TEST_F(TamselSynthesizerTest, PaddedOutputsAreReadThroughTheirStrides) {
    // The first run records the dense en and asr that the acoustic model received. The second
    // serves the same values from storage padded to 8 steps a row, so equal results require
    // reading through the strides.
    const std::vector<int32_t> ids = idsOf(5);
    run(ids);
    const std::vector<float> denseEn = fakes.acousticCalls.back().en;
    const std::vector<float> denseAsr = fakes.acousticCalls.back().asr;

    // The same values, each row padded to 8 steps, and the duration row padded too.
    fakes.textOverride = [](int64_t n) {
        ml::MultiArray durationStorage({1, 8}, ml::DataType::float32),
            dStorage({1, 224, 8}, ml::DataType::float32), asrStorage({1, 512, 8}, ml::DataType::float32);
        for (int64_t k = 0; k < n; ++k) durationStorage.data<float>()[k] = 2.0f;
        for (int64_t c = 0; c < 512; ++c)
            for (int64_t k = 0; k < n; ++k) {
                if (c < 224) dStorage.data<float>()[c * 8 + k] = feature(c, k);
                asrStorage.data<float>()[c * 8 + k] = -feature(c, k);
            }
        return ml::FeatureProvider{{"duration", durationStorage.view(0, {1, n}, {8, 1})},
                                   {"d", dStorage.view(0, {1, 224, n}, {224 * 8, 8, 1})},
                                   {"asr_tok", asrStorage.view(0, {1, 512, n}, {512 * 8, 8, 1})}};
    };
    run(ids);
    EXPECT_EQ(fakes.acousticCalls.back().en, denseEn);
    EXPECT_EQ(fakes.acousticCalls.back().asr, denseAsr);
}

TEST_F(TamselSynthesizerTest, ModelFailuresCarryTheirText) {
    // The thrown text follows the predictionFailed prefix unchanged.
    fakes.textOverride = [](int64_t) -> ml::FeatureProvider {
        throw std::runtime_error("text model exploded");
    };
    EXPECT_EQ(failure([&] { run(idsOf(3)); }),
              std::make_pair(Kind::predictionFailed,
                             std::string("Tamsel model prediction failed: text model exploded")));
}

}  // namespace
}  // namespace vocalith
