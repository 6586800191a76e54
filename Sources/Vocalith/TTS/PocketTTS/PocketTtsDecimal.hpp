#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vocalith {

// A whole text read as a decimal integer with an optional sign; nothing when it is not one or does not fit.
inline std::optional<int64_t> pocketTtsDecimal(std::string_view text) {
    if (text.starts_with("+-")) return std::nullopt;
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace vocalith
