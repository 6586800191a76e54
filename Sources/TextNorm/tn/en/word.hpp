/*
 * Declares parse, which spells symbols and digit runs inside one token.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::word {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::word
