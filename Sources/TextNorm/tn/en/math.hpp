/*
 * Declares the reading of equations; text without "=" gives no value.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::math {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::math
