#pragma once

// Spoken decimals and quantities: "three point one four" → "3.14", "two point five million" → "2.5 million".

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::decimal {

std::optional<std::string> parse(std::string_view text);
// The "point" form of a lower-case text, without a quantity word.
std::optional<std::string> parse_point_decimal(std::string_view text);
// A whole number and a half, a quarter or three quarters (lower-case): "two and a half" → "2.5".
std::optional<std::string> parse_mixed_number(std::string_view text);

}  // namespace textnorm::itn::en::decimal
