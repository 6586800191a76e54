#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::tn::en::telephone {

std::optional<std::string> parse(std::string_view text);
// Digit groups between separators (space, parentheses, "-", "."); never empty.
std::vector<std::string> split_phone_groups(std::string_view text);
std::string spell_digit_group(std::string_view group);

}  // namespace textnorm::tn::en::telephone
