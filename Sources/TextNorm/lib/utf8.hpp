#pragma once

// The one UTF-8 codec of the project: a scanner that checks each sequence, a decoder of the sequences it
// accepts, and an encoder. Header-only and plain C++17, so that the grammar engine (built as C++17), the
// engine's JSON writer and the download layer (which do not link the text library) share it.
//
// What replaces ill-formed input is each caller's policy, written where it is used: the text library's
// lossy decode puts one U+FFFD for each maximal bad subpart; the JSON writer and the download layer's
// lenient decode one for every bad byte, and its strict decode refuses the text.

#include <cstddef>
#include <string>
#include <string_view>

namespace textnorm::text {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Scans the UTF-8 sequence that starts at bytes[i] (i < bytes.size()). Returns the index just past it and
// sets `wellFormed`; an ill-formed sequence ends after its maximal bad subpart (at least one byte).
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

// The scalar value of the sequence bytes[i, end) that scanUtf8Sequence found well-formed.
inline char32_t decodeUtf8Sequence(std::string_view bytes, std::size_t i, std::size_t end) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = end - i;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = i + 1; k < end; ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
    return c;
}

// Appends the UTF-8 form of a Unicode scalar value.
inline void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace textnorm::text
