#pragma once

// Spoken ordinals: "twenty third" → "23rd".

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::ordinal {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::ordinal
