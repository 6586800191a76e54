#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::address {

std::optional<std::string> parse(std::string_view text);
// Read like a year, with "zero" for "oh": 123 is "one twenty three", 105 "one zero five".
std::string read_house_number(uint32_t number);

}  // namespace textnorm::tn::en::address
