/*
 * Makes reproducible standard normal noise from a 64-bit state. Each uniform draw takes one
 * SplitMix64 step, and each Gaussian takes two uniforms through Box-Muller.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace vocalith {

uint64_t StyleTTS2NoiseSource::nextSplitMix64(uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits scaled by 2^-53 give a double in [0, 1); zero itself can come out.
double StyleTTS2NoiseSource::nextUniform() { return static_cast<double>(nextSplitMix64(state) >> 11) * 0x1.0p-53; }

float StyleTTS2NoiseSource::nextGaussian() {
    double u1 = nextUniform();
    double u2 = nextUniform();
    // Substituting the smallest normal double keeps log(u1) finite; u2 is clamped the same way.
    if (u1 == 0.0) u1 = std::numeric_limits<double>::min();
    if (u2 == 0.0) u2 = std::numeric_limits<double>::min();
    // Only the cosine branch is used, so the sine partner is discarded and each value costs two
    // state steps.
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int count) {
    std::vector<float> values;
    // A count of zero or less returns empty without advancing the state.
    if (count <= 0) return values;
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(nextGaussian());
    return values;
}

}  // namespace vocalith
