#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::ordinal {

std::optional<std::string> parse(std::string_view text);
// Replaces the last word by its ordinal, or appends "th".
std::string cardinal_to_ordinal(std::string_view words);
std::string number_to_ordinal_words(int64_t n);
}  // namespace textnorm::tn::en::ordinal
