#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::time {

std::optional<std::string> parse(std::string_view text);
// "three oh five", "three thirty"; a full hour says "o'clock" when asked to.
std::string spell_hour_minute(uint32_t hour, uint32_t minute, bool oclock);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<std::string> spell_colon_time(std::string_view text, bool hasDayHalf);

}  // namespace textnorm::tn::en::time
