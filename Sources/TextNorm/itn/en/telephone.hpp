#pragma once

// Spoken digit sequences: telephone numbers, IP addresses, social security numbers and spelled codes.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::telephone {

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> parse_phone_number(std::string_view text);
std::optional<std::string> parse_digit_sequence_with_double(std::string_view text);
// A run of five or more spoken digits ("double" and "triple" included; three or more with either of them)
// and nothing else, as one digit string; seven, ten and eleven digits (the last after a 1) are grouped as a
// telephone number. A group of a telephone number may be said as a number ("eight hundred", "twelve hundred",
// "two thousand"), and a part of one as a teen or a tens word ("five five five twelve twelve"); nothing else
// is said as a number.
std::optional<std::string> parse_digit_run(std::string_view text);
// Numbers joined by " dot " (lower-case text): "one ninety two dot one sixty eight dot zero dot one"
// 192.168.0.1, "four dot two" 4.2; nothing unless every piece reads as digits.
std::optional<std::string> parse_dotted(std::string_view lowered);
std::optional<char> word_to_digit(std::string_view word);
bool is_teen_word(std::string_view word);
bool is_tens_word(std::string_view word);
bool should_uppercase_abbrev(std::string_view letters);

}  // namespace textnorm::itn::en::telephone
