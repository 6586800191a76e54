#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::money {

std::optional<std::string> parse(std::string_view text);
// A whole amount: "and" before a last group below one hundred ("one thousand and five").
std::string amount_words(int64_t n);

}  // namespace textnorm::tn::en::money
