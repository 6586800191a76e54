/*
 * Checks AudioPostProcessor's in-place filters on float sample vectors: deEss, removeRumble,
 * smoothHighFrequencies, and applyTtsPostProcessing, which chains them. The first test pins the
 * de-esser's coefficients through its impulse response, and the second pins the handling of zero,
 * one and two samples. The third shows that the chain runs rumble removal, then de-essing, then
 * smoothing, at 80, 6000 and 10000 Hz for 24000 Hz audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"

using vocalith::AudioPostProcessor;

namespace {

// Needs n of at least one. Filtering a unit impulse leaves the filter's impulse response in the
// vector, which is how the coefficients are read back.
std::vector<float> impulse(size_t n) {
    std::vector<float> x(n, 0.0f);
    x[0] = 1.0f;
    return x;
}

}  // namespace

TEST(AudioPostProcessor, DeEssCoefficientsAtTheEngineSettings) {
    // The impulse response of transposed direct form II gives b0, then b1 - a1 b0, then the recursion.
    auto y = impulse(4);
    AudioPostProcessor::deEss(y, 24000, 6000, -3);
    const double b0 = 0.84139514, b1 = 0.085031606, b2 = 0.14581876, a1 = -0.10106043, a2 = 0.17330593;
    const double h1 = b1 - a1 * b0;
    const double h2 = b2 - a1 * h1 - a2 * b0;
    EXPECT_NEAR(y[0], b0, 1e-6);
    EXPECT_NEAR(y[1], h1, 1e-6);
    EXPECT_NEAR(y[2], h2, 1e-6);
    // From the fourth sample on, no b term remains, only the feedback of the two previous outputs.
    EXPECT_NEAR(y[3], -a1 * h2 - a2 * h1, 1e-6);

    std::vector<float> scaled{0.5f, 0, 0};
    AudioPostProcessor::deEss(scaled, 24000, 6000, -3);
    // The first output is b0 times the first input, so halving the input halves y[0].
    EXPECT_FLOAT_EQ(scaled[0], 0.84139514f * 0.5f);

    // No gain is no filter.
    std::vector<float> ramp{0.1f, -0.4f, 0.9f, 0.3f, -0.2f};
    auto same = ramp;
    AudioPostProcessor::deEss(same, 24000, 6000, 0);
    for (size_t i = 0; i < ramp.size(); ++i) EXPECT_NEAR(same[i], ramp[i], 1e-6);
}

TEST(AudioPostProcessor, ShortInputsAndFirstSamples) {
    // Zero or one sample passes through all three filters unchanged.
    for (size_t n : {0u, 1u}) {
        std::vector<float> x(n, 0.7f);
        const auto original = x;
        AudioPostProcessor::removeRumble(x, 24000, 80);
        AudioPostProcessor::smoothHighFrequencies(x, 24000, 10000);
        AudioPostProcessor::deEss(x, 24000, 6000, -3);
        EXPECT_EQ(x, original);
    }
    std::vector<float> two{0.5f, 0.25f};
    // Two samples also leave the de-esser unchanged, while the other two filters keep only the
    // first sample as it was.
    AudioPostProcessor::deEss(two, 24000, 6000, -3);
    EXPECT_EQ(two, (std::vector<float>{0.5f, 0.25f}));
    auto rumble = two;
    AudioPostProcessor::removeRumble(rumble, 24000, 80);
    EXPECT_EQ(rumble[0], 0.5f);
    EXPECT_NE(rumble[1], 0.25f);
    auto smooth = two;
    AudioPostProcessor::smoothHighFrequencies(smooth, 24000, 10000);
    EXPECT_EQ(smooth[0], 0.5f);
    EXPECT_NE(smooth[1], 0.25f);

    std::vector<float> constant(50, 0.3f);
    // A constant has no varying part, so after the first sample the rumble filter outputs exactly
    // zero.
    AudioPostProcessor::removeRumble(constant, 24000, 80);
    EXPECT_EQ(constant[0], 0.3f);
    for (size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f);
}

TEST(AudioPostProcessor, ChainOrder) {
    std::vector<float> signal(64);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.9f * static_cast<float>(i)) + 0.2f;

    auto rumbleOnly = signal, expected = signal;
    // Gain 0 or NaN applies no de-essing, and false skips smoothing, so only rumble removal is
    // left.
    AudioPostProcessor::applyTtsPostProcessing(rumbleOnly, 24000, 0, false);
    AudioPostProcessor::removeRumble(expected, 24000, 80);
    EXPECT_EQ(rumbleOnly, expected);
    auto nan = signal;
    AudioPostProcessor::applyTtsPostProcessing(nan, 24000, std::nanf(""), false);
    EXPECT_EQ(nan, expected);

    auto full = signal;
    AudioPostProcessor::applyTtsPostProcessing(full, 24000, -3, true);
    AudioPostProcessor::deEss(expected, 24000, 6000, -3);
    AudioPostProcessor::smoothHighFrequencies(expected, 24000, 10000);
    EXPECT_EQ(full, expected);
}
