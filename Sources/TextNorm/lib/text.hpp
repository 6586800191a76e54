#pragma once

// Text helpers shared across the library: UTF-8 checks and decoding, and Unicode White_Space.

#include <string>
#include <string_view>

namespace textnorm::text {

// Scans the UTF-8 sequence that starts at bytes[i] (i < bytes.size()). Returns the index just past it and
// sets `wellFormed`; an ill-formed sequence ends after its maximal bad subpart (at least one byte).
// Header-only so the C++17 grammar engine can share it.
inline std::size_t scanUtf8Sequence(std::string_view bytes, std::size_t i, bool& wellFormed) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const unsigned char c = p[i];
    wellFormed = true;
    if (c < 0x80) return i + 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        wellFormed = false;
        return i + 1;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        const unsigned char lower = k == 0 ? lo : 0x80;
        const unsigned char upper = k == 0 ? hi : 0xBF;
        if (j >= n || p[j] < lower || p[j] > upper) {
            wellFormed = false;
            return j;
        }
    }
    return j;
}

bool isValidUtf8(std::string_view bytes);
bool isWhiteSpace(char32_t c);
// Decodes valid UTF-8 (callers check first).
std::u32string decode(std::string_view utf8);
void appendUtf8(std::string& out, char32_t c);
std::string encode(std::u32string_view text);
// Removes Unicode White_Space at both ends.
std::string_view trim(std::string_view text);

}  // namespace textnorm::text
