#pragma once

#include <cstdint>
#include <limits>

namespace vocalith {

// Frame sums that stay at the end of the range instead of wrapping: pads and minimums may be saturated
// (seconds beyond the frame range), and a restored cursor may lie anywhere.
inline std::int64_t framePlus(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t frameMinus(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace vocalith
