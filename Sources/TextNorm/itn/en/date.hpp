#pragma once

// Spoken dates: quarters, eras, decades, days of a month, months with years and years alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::date {

std::optional<std::string> parse(std::string_view text);
// As parse; tells whether the text was a year said alone ("nineteen eighty four"), which a sentence
// reads as a year only where one may stand.
std::optional<std::string> parse_telling_year_alone(std::string_view text, bool& yearAloneRead);
std::optional<std::string> find_month(std::string_view word);
std::optional<int64_t> parse_year_number(std::string_view text);
// The digits of the ordinal class's reading of a day ("twenty first" → "21"), or nothing.
std::optional<std::string> parse_day_of_month(std::string_view phrase);

}  // namespace textnorm::itn::en::date
