#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::date {

std::optional<std::string> parse(std::string_view text);
// The month's full lower-case name for a month word ("Sept.", "jan", "March").
std::optional<std::string> parse_month(std::string_view word);
// 1 to 31, with any trailing "st", "nd", "rd" or "th" dropped.
std::optional<uint32_t> parse_day(std::string_view word);
std::string ordinal_word(uint32_t n);
std::optional<std::string> month_num_name(uint32_t month);
// The reading of a year: "nineteen oh five", "two thousand five", "twenty twenty four".
std::string verbalize_year(uint32_t year);
std::optional<std::string> parse_year_field(std::string_view word);
std::optional<std::string> pluralize_decade_word(std::string_view word);
std::optional<std::string> parse_word_date(std::string_view text);
std::string with_year(std::string_view dateWords, const std::optional<std::string>& year, bool hadComma);
std::optional<std::string> parse_numeric_date(std::string_view text);

}  // namespace textnorm::tn::en::date
