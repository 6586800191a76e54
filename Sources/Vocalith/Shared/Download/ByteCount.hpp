#pragma once

#include <cstdint>
#include <limits>

namespace vocalith {

// Byte counts that sum sizes from a hub listing: a hostile listing must not wrap a total around to a
// small number, so past the range the sum stays at the limit.
inline std::int64_t addBytes(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace vocalith
