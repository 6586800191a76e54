/*
 * Formats floating-point values as their shortest round-trip decimal text and converts doubles to
 * int64 without undefined behaviour, for use in log and error messages.
 */
#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vocalith {
namespace {

template <typename Float>
std::string shortestDecimalOf(Float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Integral values below 2^53 read better in positional form with a ".0" suffix.
    if (value == std::trunc(value) && std::fabs(static_cast<double>(value)) < 1e16) {
        // Fixed format with precision 0 prints only the integer digits, so 3.0 becomes "3" and
        // then "3.0".
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::fixed, 0);
        std::string text(buffer, result.ptr);
        return text + ".0";
    }
    // Without a format argument, to_chars gives the shortest round-trip text for the argument's
    // own type, so the float overload prints 0.1f as "0.1".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string shortestDecimal(double value) { return shortestDecimalOf(value); }
std::string shortestDecimal(float value) { return shortestDecimalOf(value); }

int64_t truncatedToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    // In range, the cast truncates toward zero, so -2.7 gives -2.
    return static_cast<int64_t>(value);
}

}  // namespace vocalith
