#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::tn::en::telephone {

std::optional<std::string> parse(std::string_view text);
// Only a local number in the shape of a telephone number that a range could also take: "555-1234"
// (the exchange starts with 2 to 9) and "555-123-4567". Two round hundreds ("200-1000") are a range.
std::optional<std::string> parse_local_number(std::string_view text);
// Digit groups between separators (space, parentheses, "-", "."); never empty.
std::vector<std::string> split_phone_groups(std::string_view text);
std::string spell_digit_group(std::string_view group);

}  // namespace textnorm::tn::en::telephone
