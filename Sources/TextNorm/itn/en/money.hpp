#pragma once

// Spoken money: dollars and cents, and large amounts of won, yen and yuan.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::money {

std::optional<std::string> parse(std::string_view text);
// A whole dollar amount, with the colloquial hundreds ("twelve hundred", "five fifty").
std::optional<int64_t> parse_money_number(std::string_view words);
// Digit words only, digit by digit; "" for no words.
std::optional<std::string> parse_decimal_digits(std::string_view words);

}  // namespace textnorm::itn::en::money
