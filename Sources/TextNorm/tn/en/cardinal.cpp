/*
 * Reads a span of digits and commas, with an optional leading minus, as a number. Non-negative
 * spans without commas that start with zero or have five or more digits are spelled digit by
 * digit; anything else is parsed as a 128-bit value, read with number_to_words_and and prefixed
 * with "minus " when negative.
 */
#include "TextNorm/tn/en/cardinal.hpp"

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::cardinal {

using namespace support;

std::optional<std::string> parse(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    const bool negative = t.front() == '-';
    if (negative) t.remove_prefix(1);
    bool hasDigit = false;
    bool hasComma = false;
    for (const char c : t) {
        if (isDigit(c)) hasDigit = true;
        else if (c == ',') hasComma = true;
        else return std::nullopt;
    }
    // A lone "-" or a span of only commas is refused.
    if (!hasDigit) return std::nullopt;
    const std::string digits = removeAll(t, ',');
    // Codes and long runs are read digit by digit; 2024 and 9999 stay numbers.
    if (!negative && !hasComma && digits.size() >= 2 && (digits.front() == '0' || digits.size() >= 5))
        return spell_digits(digits);
    const auto value = parseU128(digits);
    if (!value) return std::nullopt;
    const std::string words = number_to_words_and(*value);
    return negative ? "minus " + words : words;
}

}  // namespace textnorm::tn::en::cardinal
