#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::whitelist {

std::optional<std::string> parse(std::string_view text);
// Spaced or dotted capital initials written together: "U.S.A." gives "USA".
std::optional<std::string> merge_initials(std::string_view text);
}  // namespace textnorm::tn::en::whitelist
