#pragma once

// Letter-and-number words ("b twelve" → "b12") and a number said before a mark ("twenty five," → "25 ,").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::word {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::word
