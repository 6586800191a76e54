/*
 * Tests the tensor helpers and the latent sampler used in Supertonic3 synthesis.
 * Supertonic3MultiArray builds float32 and int32 arrays from flat values and a shape, checks the
 * value count, and reads values back through strides and type conversion. Supertonic3LatentSampler
 * sizes a noisy latent and its mask from per-item durations and draws Gaussian values from a
 * uniform source by Box-Muller. It refuses any geometry or duration it cannot size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Supertonic3TestSupport.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using Sampler = Supertonic3LatentSampler;


TEST(Supertonic3MultiArray, BuildsChecksAndReadsThroughStrides) {
    const ml::MultiArray a = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(a.shape(), (ml::Shape{2, 3}));
    EXPECT_EQ(a.dataType(), ml::DataType::float32);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(a), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // An empty shape is a scalar holding one value.
    EXPECT_EQ(Supertonic3MultiArray::makeInt32({7}, {}).data<int32_t>()[0], 7);

    EXPECT_EQ(supertonic3test::failure([] { Supertonic3MultiArray::makeInt32({1, 2, 3, 4, 5}, {1, 4}); }).second,
              "Supertonic3 makeInt32 tensor shape mismatch: expected 4 (shape [1, 4]), got 5");
    EXPECT_EQ(supertonic3test::failure([] { Supertonic3MultiArray::makeFloat32({}, {}); }).second,
              "Supertonic3 makeFloat32 tensor shape mismatch: expected 1 (shape []), got 0");
    // A negative dimension has no count, which is printed as ?.
    EXPECT_EQ(supertonic3test::failure([] { Supertonic3MultiArray::makeFloat32({}, {-1, 0}); }).second,
              "Supertonic3 makeFloat32 tensor shape mismatch: expected ? (shape [-1, 0]), got 0");

    // The transpose of `a` as a view with swapped strides: a reader of the raw buffer would return 1..6.
    const ml::MultiArray transposed = a.view(0, {3, 2}, {1, 3});
    // Element (i, j) sits at offset i + 3j, which reads back as 1, 4, 2, 5, 3, 6.
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(transposed), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // A padded row stride, as an output with aligned rows has, and a half-precision array.
    const ml::MultiArray padded = ml::MultiArray::wrap(a.dataPointer(), {2, 2}, ml::DataType::float32, {3, 1}, {}, 6);
    // Rows start three floats apart but are two wide, so the third float of each row is skipped,
    // giving 1, 2 then 4, 5.
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(padded), (std::vector<float>{1, 2, 4, 5}));
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(a.converted(ml::DataType::float16)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(Supertonic3MultiArray::extractFloats(ml::MultiArray()).empty());
}

// Uniform numbers from a list, in turn.
Sampler::Uniform sequence(std::vector<float> values) {
    // Cycles through the values endlessly, wrapping with the modulus.
    return [values, next = size_t(0)]() mutable { return values[next++ % values.size()]; };
}

TEST(Supertonic3LatentSampler, SizesFromTheLongestDurationAndDrawsBoxMuller) {
    // Frames are 1 s × 44100 / (512 × 6) = 14.4, rounded up to 15; channels are 24 × 6 = 144; that
    // makes 144 × 15 = 2160 values.
    auto sample = Sampler::sampleNoisyLatent({1.0f}, 44100, 512, 6, 24, sequence({0.5f, 0.25f}));
    EXPECT_EQ(sample.dims, (Sampler::Dims{1, 144, 15}));
    ASSERT_EQ(sample.noisyLatent.size(), 2160u);
    // u1 = 0.5 then u2 = 0.25 for every value: cos(pi/2) is all but zero.
    const float expected = std::cos(0.25f * 6.283185f) * std::sqrt(-2.0f * std::log(0.5f));
    for (float value : sample.noisyLatent) ASSERT_FLOAT_EQ(value, expected);
    EXPECT_EQ(sample.latentMask, std::vector<float>(15, 1.0f));

    // u1 at or below 1e-4 is taken as 1e-4; u2 = 0 takes the cosine branch at 1.
    sample = Sampler::sampleNoisyLatent({0.05f}, 44100, 512, 6, 24, sequence({0.0f, 0.0f}));
    // 0.05 × 44100 = 2205 samples, under one 3072-sample frame, still makes one frame.
    EXPECT_EQ(sample.dims, (Sampler::Dims{1, 144, 1}));
    EXPECT_FLOAT_EQ(sample.noisyLatent[0], std::sqrt(-2.0f * std::log(1e-4f)));

    sample = Sampler::sampleNoisyLatent({1.0f, 0.5f}, 44100, 512, 6, 24, sequence({0.5f, 0.0f}));
    // The batch is sized by its longest duration. 0.5 s is 22050 / 3072 = 7.2, so 8 frames of the
    // second item hold noise, the rest of its row is zero, and its mask matches.
    EXPECT_EQ(sample.dims, (Sampler::Dims{2, 144, 15}));
    for (int64_t c = 0; c < 144; ++c) {
        for (int64_t k = 0; k < 15; ++k) {
            // u1 = 0.5 and u2 = 0 give sqrt(2 ln 2), about 1.18, so any zero here can only come
            // from padding.
            ASSERT_NE(sample.noisyLatent[size_t(c * 15 + k)], 0.0f);
            ASSERT_EQ(sample.noisyLatent[size_t((144 + c) * 15 + k)] == 0.0f, k >= 8) << c << " " << k;
        }
    }
    std::vector<float> mask(15, 1.0f);
    for (int k = 0; k < 15; ++k) mask.push_back(k < 8 ? 1.0f : 0.0f);
    EXPECT_EQ(sample.latentMask, mask);

    sample = Sampler::sampleNoisyLatent({}, 44100, 512, 6, 24);
    // With no durations the batch is empty, but the channel count is kept.
    EXPECT_EQ(sample.dims, (Sampler::Dims{0, 144, 0}));
    EXPECT_TRUE(sample.noisyLatent.empty() && sample.latentMask.empty());

    // Each length is cut to the width 3: 2 gives two ones, 0 gives none, and 9 gives all three.
    EXPECT_EQ(Sampler::mask({2, 0, 9}, 3), (std::vector<float>{1, 1, 0, 0, 0, 0, 1, 1, 1}));

    // The system source: values in [0, 1) that differ between draws.
    float first = Sampler::systemUniform(), different = first;
    for (int i = 0; i < 100 && different == first; ++i) different = Sampler::systemUniform();
    EXPECT_NE(first, different);
    for (int i = 0; i < 1000; ++i) {
        const float u = Sampler::systemUniform();
        ASSERT_TRUE(u >= 0.0f && u < 1.0f);
    }
}

// Each case either zeroes or negates one geometry value, gives a non-finite, negative or huge
// duration, or asks for a latent too large to size. Every case must throw inferenceFailed rather
// than return.
TEST(Supertonic3LatentSampler, RefusesGeometryAndDurationsItCannotSize) {
    const float inf = INFINITY;
    struct Case {
        std::vector<float> durations;
        int64_t sampleRate, base, compress, dim;
    };
    const Case cases[] = {
        {{1.0f}, 44100, 0, 6, 24},    {{1.0f}, 44100, 512, 0, 24}, {{1.0f}, 0, 512, 6, 24},
        {{1.0f}, 44100, 512, 6, -1},  {{inf}, 44100, 512, 6, 24},  {{NAN}, 44100, 512, 6, 24},
        {{-1.0f}, 44100, 512, 6, 24}, {{1e30f}, 44100, 512, 6, 24},
        {{40000.0f}, 44100, 1, 1, 1 << 20},  // a latent of 2^20 channels by 1.7e9 frames
    };
    for (const Case& c : cases) {
        try {
            Sampler::sampleNoisyLatent(c.durations, c.sampleRate, c.base, c.compress, c.dim, sequence({0.5f}));
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "accepted " << c.durations[0] << " " << c.base << " " << c.compress << " " << c.dim;
        } catch (const Supertonic3Error& error) {
            EXPECT_EQ(error.kind(), Supertonic3Error::Kind::inferenceFailed);
        }
    }
}

}  // namespace
}  // namespace vocalith
