/*
 * Tests the numeric glue of the StyleTTS2 pipeline. The noise source is checked against an
 * independently written SplitMix64 plus Box–Muller reference, and the Karras sigma schedule
 * against fixed values. The glue ops tested are duration rounding, the token-to-frame alignment
 * matrix with its product, the HiFi-GAN shift, the transpose and the style blend. Array
 * make/extract round trips and the error message texts are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Vocalith/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

// The published SplitMix64 output for state 0 after one step, written out independently.
uint64_t splitmix(uint64_t& state) {
    // The state advances before mixing, so a caller's copy of the state counts exactly one step
    // per call.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

TEST(StyleTTS2NoiseSourceTest, SeedZeroIsTheDefaultSeedAndStreamsFollowSplitMix) {
    // Seed 0 must give the same stream as that fixed seed, which shows zero is replaced rather
    // than used directly.
    StyleTTS2NoiseSource zero(0), fixed(0xDEADBEEFCAFEBABEull), other(42), again(42);
    EXPECT_EQ(zero.nextGaussianArray(8), fixed.nextGaussianArray(8));
    EXPECT_EQ(other.nextGaussianArray(300), again.nextGaussianArray(300));
    EXPECT_TRUE(StyleTTS2NoiseSource(5).nextGaussianArray(0).empty());

    // Known first value of SplitMix64 from seed 0 (the published test vector).
    uint64_t state = 0;
    EXPECT_EQ(splitmix(state), 0xE220A8397B1DCDAFull);

    StyleTTS2NoiseSource source(1234);
    uint64_t reference = 1234;
    // Keeping the top 53 bits and scaling by 2^-53 gives a uniform double in [0, 1). Two such
    // draws feed the cosine branch of Box–Muller to make one Gaussian.
    const double u1 = static_cast<double>(splitmix(reference) >> 11) * 0x1.0p-53;
    const double u2 = static_cast<double>(splitmix(reference) >> 11) * 0x1.0p-53;
    const float expected = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
    EXPECT_EQ(source.nextGaussian(), expected);
    EXPECT_EQ(source.state, reference);  // two steps per value
}

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmasOfTheSamplerSchedule) {
    // Five sigmas run from the maximum 3 down to the minimum 0.0001, then a trailing 0 is
    // appended. The second is (3^(1/9) + ¼·(0.0001^(1/9) − 3^(1/9)))^9 ≈ 0.5579.
    const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, 3, 9);
    const std::vector<double> expected{3, 0.557915, 0.0703622, 0.00475782, 0.0001, 0};
    ASSERT_EQ(sigmas.size(), expected.size());
    // The tolerance is relative (1e-5), plus a tiny absolute term so the final 0 can still match.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5 + 1e-12) << i;
}

TEST(StyleTTS2GlueOpsTest, DurationsRoundHalfAwayWithAFloorOfOne) {
    // One bin per token whose sigmoid sums are the wanted values (sigmoid(x) = s gives x = ln(s / (1 - s))),
    // spread over three bins so sums above 1 are reachable.
    const auto logit = [](double s) { return static_cast<float>(std::log(s / (1.0 - s))); };
    // Rounding half away from zero gives 0.4 → 0, which the floor of one raises to 1; 1.5 → 2, 2.5
    // → 3 and 1.49 → 1. The shape {1, 4, 3} means 4 tokens with 3 bins each.
    const std::vector<double> sums{0.4, 1.5, 2.5, 1.49};
    std::vector<float> values;
    for (double s : sums)
        for (int c = 0; c < 3; ++c) values.push_back(logit(s / 3.0));
    const auto logits = StyleTTS2MultiArray::makeFloat32(values, {1, 4, 3});
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(logits), (std::vector<int64_t>{1, 2, 3, 1}));

    // A NaN logit still gives the token one frame.
    const auto nan = StyleTTS2MultiArray::makeFloat32({std::numeric_limits<float>::quiet_NaN()}, {1, 1, 1});
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(nan), (std::vector<int64_t>{1}));

    try {
        // A rank-2 tensor lacks the bin axis, so it must fail as invalidTensorShape with the text
        // below.
        StyleTTS2GlueOps::roundDurations(StyleTTS2MultiArray::makeFloat32({0, 0}, {1, 2}));
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape);
        EXPECT_STREQ(error.what(), "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 2]");
    }
}

TEST(StyleTTS2GlueOpsTest, AlignmentShiftTransposeAndProduct) {
    // Durations {2, 1, 3} total 6 frames. The matrix is tokens × frames, row-major, with a 1
    // wherever a frame belongs to that token.
    const auto [matrix, frames] = StyleTTS2GlueOps::buildAlignmentMatrix({2, 1, 3});
    EXPECT_EQ(frames, 6);
    EXPECT_EQ(matrix, (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));

    // Each value moves one place later and the first value is repeated; an empty input stays
    // empty.
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift({1, 2, 3, 4}, 1, 4), (std::vector<float>{1, 1, 2, 3}));
    EXPECT_TRUE(StyleTTS2GlueOps::hifiganShift({}, 0, 4).empty());
    // A row-major 2×3 becomes its 3×2 transpose.
    EXPECT_EQ(StyleTTS2GlueOps::transposeLast2D({1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));

    // Two channels over three tokens expanded by the alignment above.
    const auto product = StyleTTS2GlueOps::matmulAligned({1, 2, 3, 10, 20, 30}, 2, 3, matrix, frames);
    EXPECT_EQ(product, (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
    // Two values cannot fill 2 channels × 3 tokens.
    EXPECT_THROW(StyleTTS2GlueOps::matmulAligned({1, 2}, 2, 3, matrix, frames), std::invalid_argument);
}

TEST(StyleTTS2GlueOpsTest, StyleBlendWeightsEachHalf) {
    std::vector<float> sPred(256), refS(256);
    for (int i = 0; i < 256; ++i) {
        sPred[static_cast<size_t>(i)] = static_cast<float>(i);
        refS[static_cast<size_t>(i)] = static_cast<float>(-i);
    }
    // The first weight mixes the first 128 values (ref) and the second weight the last 128 (s). A
    // weight of 0 takes refS and 1 takes sPred.
    auto [ref0, s0] = StyleTTS2GlueOps::blendStyle(sPred, refS, 0, 0);
    EXPECT_EQ(ref0, std::vector<float>(refS.begin(), refS.begin() + 128));
    EXPECT_EQ(s0, std::vector<float>(refS.begin() + 128, refS.end()));
    auto [ref1, s1] = StyleTTS2GlueOps::blendStyle(sPred, refS, 1, 1);
    EXPECT_EQ(ref1, std::vector<float>(sPred.begin(), sPred.begin() + 128));
    EXPECT_EQ(s1, std::vector<float>(sPred.begin() + 128, sPred.end()));
    auto [refMix, sMix] = StyleTTS2GlueOps::blendStyle(sPred, refS, 0.25f, 0.5f);
    // At weight 0.25, index 4 gives 0.25·4 + 0.75·(−4) = −2; at weight 0.5, s[0] mixes 128 and
    // −128 equally to 0.
    EXPECT_FLOAT_EQ(refMix[4], 0.25f * 4 + 0.75f * -4);
    EXPECT_FLOAT_EQ(sMix[0], 0.0f);
    // An sPred that is not 256 values long is rejected.
    EXPECT_THROW(StyleTTS2GlueOps::blendStyle({1}, refS, 0, 0), std::invalid_argument);
}

TEST(StyleTTS2MultiArrayTest, MakeAndExtractRoundTrip) {
    const auto floats = StyleTTS2MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
    EXPECT_EQ(StyleTTS2MultiArray::shape(floats), (ml::Shape{1, 2, 3}));
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(floats), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // An empty shape makes a one-element int32 scalar, which extractFloats still reads.
    const auto ints = StyleTTS2MultiArray::makeInt32({7}, {});
    EXPECT_EQ(ints.dataType(), ml::DataType::int32);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(ints), (std::vector<float>{7}));
    // Small integers are exact in float16, so the converted copy extracts identically.
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(floats.converted(ml::DataType::float16)),
              (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_THROW(StyleTTS2MultiArray::makeFloat32({1, 2}, {1, 3}), std::invalid_argument);
}

TEST(StyleTTS2ErrorTest, Descriptions) {
    // noBucketAvailable takes only the token count, yet its message also names 256 as the largest
    // bucket.
    EXPECT_STREQ(StyleTTS2Error::noBucketAvailable(300).what(),
                 "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).");
    // The detail text goes in parentheses after the model file name.
    EXPECT_STREQ(StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad").what(),
                 "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad)");
    EXPECT_STREQ(StyleTTS2Error::textTooLong(300, 256).what(),
                 "Text produced 300 tokens; StyleTTS2 max bucket holds 256.");
    EXPECT_STREQ(StyleTTS2Error::notInitialized().what(),
                 "StyleTTS2 manager has not been initialized. Call initialize() first.");
    EXPECT_STREQ(StyleTTS2Error::inferenceFailed("bert", "expected 2 outputs, got 3").what(),
                 "StyleTTS2 bert inference failed: expected 2 outputs, got 3");
}

}  // namespace
}  // namespace vocalith
