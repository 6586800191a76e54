#pragma once

// Spoken clock times: "quarter past five" → "05:15", "five thirty p m" → "05:30 p.m.".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::time {

std::optional<std::string> parse(std::string_view text);
// For a span after a word that asks for a time ("at", "until", ...): two bare numbers are a clock
// time there ("at eleven five", "at ten fifteen").
std::optional<std::string> parse_after_time_word(std::string_view text);
std::string format_time(int64_t hour, int64_t minute, std::string_view period, std::string_view zone);

}  // namespace textnorm::itn::en::time
