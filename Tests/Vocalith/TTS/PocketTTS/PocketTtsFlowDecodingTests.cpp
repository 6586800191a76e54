/*
 * Tests the seeded generator used for flow-decoding noise and PocketTtsSynthesizer::flowDecode,
 * which feeds the generator's noise as latent_init alongside a transformer output row. The
 * expected values are pinned to fixed seeds. Counting and Scripted are passed where a generator is
 * expected, so a test can count the words drawn or choose them. Since FakeFlowDecoder returns
 * transformer_out + latent_init, each latent value splits into a known row value plus the noise
 * from a generator with the same seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFailure.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFakeModels.hpp"

using namespace vocalith;
using namespace quillet::test::pocket_fake;
using quillet::test::processingFailure;
using S = PocketTtsSynthesizer;

namespace {

// Wraps a real generator and counts each word it hands out, so a test can check how many words
// noiseVector or a bounded draw used and compare the wrapped generator's state afterwards.
struct Counting {
    SeededRNG rng;
    int draws = 0;
    uint64_t next() {
        ++draws;
        return rng.next();
    }
};

// Hands out the words it was given.
struct Scripted {
    // Each draw takes the front word in order, so a test must list one word for every draw it
    // expects the code under test to make.
    std::deque<uint64_t> words;
    int draws = 0;
    uint64_t next() {
        ++draws;
        const uint64_t word = words.front();
        words.pop_front();
        return word;
    }
};

// Value k of the row is 0.5 + k, so the first 32 latent values are 0.5 through 31.5 before noise;
// a width of 512 gives a row too short for the 1024 values flowDecode reads.
ml::MultiArray hidden(ml::DataType type = ml::DataType::float32, int64_t width = 1024) {
    ml::MultiArray array({1, 1, width}, ml::DataType::float32);
    for (int64_t k = 0; k < width; ++k) array.setValue(k, 0.5 + static_cast<double>(k));
    return array.converted(type);
}

}  // namespace

TEST(PocketTtsFlowDecoding, GeneratorMatchesAnIndependentReference) {
    // Reference words and values from a separate implementation of the same published algorithms.
    EXPECT_EQ(SeededRNG(0).state(), (std::array<uint64_t, 4>{0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL,
                                                             0xF88BB8A8724C81ECULL}));
    // The first three words for seed 42 are fixed, so any change in seeding or stepping fails here
    // rather than as a drift in audio.
    SeededRNG rng(42);
    EXPECT_EQ(rng.next(), 0x15780B2E0C2EC716ULL);
    EXPECT_EQ(rng.next(), 0x6104D9866D113A7EULL);
    EXPECT_EQ(rng.next(), 0xAE17533239E499A1ULL);

    Counting counting{SeededRNG(42)};
    const auto noise = SeededRNG::noiseVector(counting, 0.7f);
    const std::vector<float> reference{-1.8458218574523926f, 1.4366947412490845f, 0.41057345271110535f, 1.0632359981536865f};
    for (size_t k = 0; k < reference.size(); ++k) EXPECT_NEAR(noise[k], reference[k], 2e-6) << k;
    // Pins how many words one noise vector uses at this seed, which fixes where the generator
    // stands for the next vector.
    EXPECT_EQ(counting.draws, 64);
    // No hidden buffering: the state is that of the same number of plain draws.
    SeededRNG plain(42);
    for (int i = 0; i < counting.draws; ++i) plain.next();
    // Equal state after the same number of plain next() calls shows noiseVector keeps no word back
    // for later.
    EXPECT_EQ(counting.rng, plain);

    EXPECT_NE(SeededRNG(0), SeededRNG(1));
    Counting cold{SeededRNG(42)};
    // Temperature 0 gives all zeros but still uses the words: cold ends in the same state as
    // counting, so the noise for later frames does not depend on the temperature of earlier ones.
    const auto silent = SeededRNG::noiseVector(cold, 0.0f);
    for (const float value : silent) EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(cold.rng, counting.rng);
}

TEST(PocketTtsFlowDecoding, BoundedDrawRejectsAndEdges) {
    // 0xFFFF00 makes a product whose low word is 16,776,960 (rejected); 0xFFFFFF01 one of 16,776,961,
    // accepted with the top value 2^24.
    Scripted rejectThenAccept{{0xFFFF00, 0xFFFFFF01}};
    EXPECT_EQ(SeededRNG::uniform24(rejectThenAccept), 1u << 24);
    // Two draws: the first product's low word is rejected, so the bounded draw asks again instead
    // of keeping a biased value.
    EXPECT_EQ(rejectThenAccept.draws, 2);
    // r1 = 0 and r2 = 2^24: u1 is the smallest subnormal and u2 is 1, the largest magnitude.
    Scripted extremes{{1, 0xFFFFFF01}};
    EXPECT_NEAR(SeededRNG::gaussian(extremes, 0.7f), std::sqrt(0.7f) * 14.372f, 1e-3);
}

TEST(PocketTtsFlowDecoding, DecodesOneLatentPerCall) {
    const auto model = FakeFlowDecoder{}.make();
    SeededRNG a(7), b(7), noiseSource(7);
    const auto first = S::flowDecode(hidden(), 0.7f, *model, a);
    // Two generators on the same seed give the same latent, so decoding depends only on the input
    // row, the temperature and the generator state.
    EXPECT_EQ(first, S::flowDecode(hidden(), 0.7f, *model, b));
    const auto noise = SeededRNG::noiseVector(noiseSource, 0.7f);
    ASSERT_EQ(first.size(), 32u);
    // Each value is hidden's 0.5 + k plus the noise a third seed-7 generator gives at temperature
    // 0.7, which shows latent_init is exactly that noise vector.
    for (size_t k = 0; k < 32; ++k) EXPECT_FLOAT_EQ(first[k], 0.5f + static_cast<float>(k) + noise[k]);
    // a has already given one vector's worth of words, so a second call with the same row yields a
    // different latent.
    EXPECT_NE(S::flowDecode(hidden(), 0.7f, *model, a), first);

    // Another output name, half-precision arrays on either side: read by value.
    const auto renamed = FakeFlowDecoder{.outputName = "var_77", .outputType = ml::DataType::float16}.make();
    SeededRNG c(7);
    // At temperature 0 the noise is zero, so the result is hidden's values read back by value
    // through a float16 input and a float16 output named var_77.
    const auto half = S::flowDecode(hidden(ml::DataType::float16), 0.0f, *renamed, c);
    for (size_t k = 0; k < 32; ++k) EXPECT_FLOAT_EQ(half[k], 0.5f + static_cast<float>(k));
}

TEST(PocketTtsFlowDecoding, RefusesShortOrMissingArrays) {
    SeededRNG rng(1);
    // A 512-value transformer output is refused with its count before the decoder runs.
    EXPECT_EQ(processingFailure([&] { S::flowDecode(hidden(ml::DataType::float32, 512), 0.7f, *FakeFlowDecoder{}.make(), rng); }),
              "PocketTTS flowlm_step transformer output holds 512 values, expected at least 1024");
    // A decoder output of 16 values is short of the 32 the latent needs.
    EXPECT_EQ(processingFailure([&] { S::flowDecode(hidden(), 0.7f, *FakeFlowDecoder{.outputWidth = 16}.make(), rng); }),
              "PocketTTS flow decoder latent_final output holds 16 values, expected at least 32");
    ml::ModelDescription d;
    d.inputs = {feature("transformer_out", {1, 1024}), feature("latent_init", {1, 32})};
    d.outputs = {feature("latent_final", {1, 32})};
    // The output exists but holds a scalar rather than an array, which is reported the same way as
    // a missing output.
    const auto scalar = ml::FunctionModel::make(d, [](const ml::FeatureProvider&, ml::ModelState*) {
        return ml::FeatureProvider{{"latent_final", ml::FeatureValue::float64(1.0)}};
    });
    EXPECT_EQ(processingFailure([&] { S::flowDecode(hidden(), 0.7f, *scalar, rng); }), "Missing fused flow decoder latent_final output");
}
