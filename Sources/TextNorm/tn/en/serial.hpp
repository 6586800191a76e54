#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::serial {

std::optional<std::string> parse(std::string_view text);
// Appends one segment (no "-" or "/") to `out`; false when the segment cannot be read.
bool render_segment(std::string_view segment, std::string& out);

}  // namespace textnorm::tn::en::serial
