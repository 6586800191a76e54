#pragma once

// Spoken fractions: "three quarters" → "3/4".

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::fraction {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::fraction
