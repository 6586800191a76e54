#pragma once

// Spoken measures: a number and a unit, "five kilometers per hour" → "5 km/h".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textnorm::itn::en::measure {

std::optional<std::string> parse(std::string_view text);
// (number with its sign, unit symbol) of a lower-case, trimmed text.
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text);
std::optional<std::string> get_unit_symbol(std::string_view words);
// The spoken units (each with a leading space) and their symbols; the first that ends a text wins.
const std::vector<std::pair<std::string_view, std::string_view>>& get_unit_mappings();

}  // namespace textnorm::itn::en::measure
