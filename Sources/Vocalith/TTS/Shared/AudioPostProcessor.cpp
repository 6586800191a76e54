/*
 * Three in-place filters run over one buffer in a fixed order: a first-order high-pass, then an
 * optional high-shelf biquad, then an optional first-order low-pass. Each filter keeps its state
 * in locals for one pass over the buffer, so calls share nothing.
 */
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace vocalith {

namespace {
constexpr float twoPi = 6.2831855f;
}

void AudioPostProcessor::applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80);
    if (deEssAmount < 0) deEss(samples, sampleRate, 6000, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000);
}

void AudioPostProcessor::deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // a is the square root of the linear shelf gain; a cut of -6 dB gives a = 10^(-0.15) ≈ 0.708.
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float w0 = twoPi * cutoffHz / sampleRate;
    // Dividing sin(w0) by 1.414 sets a Q of about 0.707.
    const float alpha = std::sin(w0) / 1.414f;
    const float c = std::cos(w0);
    const float k = 2.0f * std::sqrt(a) * alpha;
    const float a0 = (a + 1) - (a - 1) * c + k;
    const float b0 = a * ((a + 1) + (a - 1) * c + k) / a0;
    const float b1 = -2 * a * ((a - 1) + (a + 1) * c) / a0;
    const float b2 = a * ((a + 1) + (a - 1) * c - k) / a0;
    const float a1 = 2 * ((a - 1) - (a + 1) * c) / a0;
    const float a2 = ((a + 1) - (a - 1) * c - k) / a0;
    // Transposed direct form II: s1 and s2 carry the delayed terms, so each sample needs only
    // these two states.
    float s1 = 0, s2 = 0;
    for (float& x : samples) {
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        x = y;
    }
}

void AudioPostProcessor::smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    // At 48000 Hz with a 10000 Hz cutoff, rc ≈ 15.9 µs and dt ≈ 20.8 µs, so alpha ≈ 0.57 and each
    // output moves just over half way toward the new sample.
    const float alpha = dt / (dt + rc);
    // The first sample stays as it is and seeds the running average.
    float previous = samples[0];
    for (size_t i = 1; i < samples.size(); ++i) {
        previous = (1 - alpha) * previous + alpha * samples[i];
        samples[i] = previous;
    }
}

void AudioPostProcessor::removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    // At 48000 Hz with an 80 Hz cutoff, alpha ≈ 0.99, so a steady offset decays over about a
    // hundred samples.
    const float alpha = rc / (rc + dt);
    float previousIn = samples[0], previousOut = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        // y[i] = alpha·(y[i-1] + x[i] − x[i-1]): only changes in the input pass, so a constant
        // input tends to zero.
        previousOut = alpha * (previousOut + x - previousIn);
        samples[i] = previousOut;
        previousIn = x;
    }
}

}  // namespace vocalith
