#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::fraction {

std::optional<std::string> parse(std::string_view text);
// insideMixed: the fraction follows a whole number ("1 1/2" says "a half").
std::optional<std::string> parse_simple(std::string_view text, bool insideMixed);
}  // namespace textnorm::tn::en::fraction
