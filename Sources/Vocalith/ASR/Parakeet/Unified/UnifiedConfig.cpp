/*
 * Computes the sample counts and latency that follow from the frame counts, printing a message to
 * stderr and aborting when any addition or multiplication overflows int64_t.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vocalith {

namespace {

void failIf(bool overflowed) {
    if (overflowed) {
        std::fputs("UnifiedConfig: arithmetic overflow in the model geometry\n", stderr);
        std::abort();
    }
}

int64_t add(int64_t a, int64_t b) {
    int64_t result = 0;
    failIf(__builtin_add_overflow(a, b, &result));
    return result;
}

int64_t multiply(int64_t a, int64_t b) {
    int64_t result = 0;
    failIf(__builtin_mul_overflow(a, b, &result));
    return result;
}

}  // namespace

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

int64_t UnifiedConfig::windowSamples() const {
    return multiply(add(add(leftFrames, chunkFrames), rightFrames), frameSamples);
}

int64_t UnifiedConfig::latencyMs() const {
    // With chunk 2 and right 1 frames of 1280 samples at 16000 Hz, the result is 3840000 / 16000 =
    // 240 ms.
    const int64_t milliSamples = multiply(multiply(add(chunkFrames, rightFrames), frameSamples), 1000);
    // The division can also fail, for a zero rate or for INT64_MIN / -1, so both cases abort too.
    failIf(sampleRate == 0 || (sampleRate == -1 && milliSamples == INT64_MIN));
    return milliSamples / sampleRate;
}

int64_t UnifiedConfig::chunkSamples() const {
    return multiply(chunkFrames, frameSamples);
}

int64_t UnifiedConfig::rightSamples() const {
    return multiply(rightFrames, frameSamples);
}

}  // namespace vocalith
