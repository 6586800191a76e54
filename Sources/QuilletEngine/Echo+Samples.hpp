#pragma once

#include "QuilletEngine/Echo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillet::Echo::detail {

// Decoded float audio can hold NaN, infinities or absurd values; one such sample would poison the
// filter's smoothed powers for the rest of the track, so the canceller sees silence instead of
// non-finite values and caps the rest far above full scale.
inline float sane(float x) {
    if (!std::isfinite(x)) return 0.0f;
    return std::clamp(x, -1000.0f, 1000.0f);
}

// Reads `count` samples from `offset` (which must lie inside the track) and makes them sane.
inline void read(const AudioSampleSource& track, float* destination, std::int64_t offset, std::int64_t count) {
    std::fill_n(destination, count, 0.0f);
    track.copySamples(destination, offset, count);
    for (std::int64_t i = 0; i < count; ++i) destination[i] = sane(destination[i]);
}

// Single-precision sum of squares.
inline float sumOfSquares(const float* x, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += x[i] * x[i];
    return sum;
}

}  // namespace quillet::Echo::detail
