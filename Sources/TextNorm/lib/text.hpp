#pragma once

// Text helpers shared across the library: UTF-8 checks and decoding, and Unicode White_Space.

#include <string>
#include <string_view>

#include "TextNorm/lib/utf8.hpp"

namespace textnorm::text {

bool isValidUtf8(std::string_view bytes);
// Inline: the class parsers ask it for nearly every character they read.
inline bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 ||
           (c >= 0x85 && (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
                          c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000));
}
// Decodes valid UTF-8 (callers check first; an ill-formed subpart becomes one U+FFFD).
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
// Removes Unicode White_Space at both ends.
std::string_view trim(std::string_view text);

}  // namespace textnorm::text
