#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::measure {

// The spoken forms of one unit: after the number one and after "per", and after every other number.
struct UnitInfo {
    std::string_view singular;
    std::string_view plural;
};

std::optional<std::string> parse(std::string_view text);
// "10x20 m2": two sides and an area or volume unit.
std::optional<std::string> parse_dimension(std::string_view text);

}  // namespace textnorm::tn::en::measure
