#pragma once

// Text helpers shared across the library: UTF-8 checks and decoding, and Unicode White_Space.

#include <string>
#include <string_view>

#include "TextNorm/lib/utf8.hpp"

namespace textnorm::text {

bool isValidUtf8(std::string_view bytes);
bool isWhiteSpace(char32_t c);
// Decodes valid UTF-8 (callers check first; an ill-formed subpart becomes one U+FFFD).
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
// Removes Unicode White_Space at both ends.
std::string_view trim(std::string_view text);

}  // namespace textnorm::text
