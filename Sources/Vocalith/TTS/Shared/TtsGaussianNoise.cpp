/*
 * Generates normal values two at a time and hands out the second one on the next call.
 */
#include "Vocalith/TTS/Shared/TtsGaussianNoise.hpp"

#include <cmath>

namespace vocalith {

float TtsGaussianNoise::uniform() {
    state_ += increment;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // (z >> 40) + 1 lies between 1 and 2^24, so the result lies in (0, 1]; a u1 of exactly 1 gives
    // r = 0.
    return static_cast<float>((z >> 40) + 1) / 16777216.0f;
}

float TtsGaussianNoise::next() {
    if (hasSpare_) {
        hasSpare_ = false;
        return spare_;
    }
    const float u1 = uniform();
    const float u2 = uniform();
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float angle = u2 * twoPi_;
    // The spare holds the sine half of the pair, so consecutive calls alternate between computing
    // two values and returning the stored one.
    spare_ = std::sin(angle) * r;
    hasSpare_ = true;
    return std::cos(angle) * r;
}

void TtsGaussianNoise::fill(std::span<float> out) {
    for (float& value : out) value = next();
}

std::vector<float> TtsGaussianNoise::values(size_t count) {
    std::vector<float> noise(count);
    fill(noise);
    return noise;
}

}  // namespace vocalith
