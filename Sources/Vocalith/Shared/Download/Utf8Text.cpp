/*
 * Converts between UTF-8 bytes and UTF-32 text with the TextNorm sequence scanner and encoder. It
 * also supplies the whitespace test and end-trimming applied to decoded text. decode walks the
 * bytes one sequence at a time, and encode appends each scalar's UTF-8 form.
 */
#include "Vocalith/Shared/Download/Utf8Text.hpp"

#include "TextNorm/lib/utf8.hpp"

namespace vocalith {

std::optional<std::u32string> Utf8Text::decode(std::string_view bytes, bool strict) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        bool wellFormed = true;
        // scanUtf8Sequence returns where the sequence starting at i ends and clears wellFormed
        // when it is invalid; the lenient branch then advances by a single byte, so each following
        // byte is scanned again on its own.
        const std::size_t end = textnorm::text::scanUtf8Sequence(bytes, i, wellFormed);
        if (wellFormed) {
            out.push_back(textnorm::text::decodeUtf8Sequence(bytes, i, end));
            i = end;
        } else if (strict) {
            return std::nullopt;
        } else {
            // One replacement per bad byte, as the hub client has always read a damaged response.
            out.push_back(U'\uFFFD');
            ++i;
        }
    }
    return out;
}

std::string Utf8Text::encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) textnorm::text::appendUtf8(out, c);
    return out;
}

bool Utf8Text::isWhitespaceOrNewline(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The ten space separators U+2000 to U+200A are matched by one range test instead of
            // separate cases.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::u32string Utf8Text::trimmed(std::u32string_view text, bool (*predicate)(char32_t)) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && predicate(text[begin])) ++begin;
    while (end > begin && predicate(text[end - 1])) --end;
    // When every character matches the predicate, begin meets end and the result is empty.
    return std::u32string(text.substr(begin, end - begin));
}

}  // namespace vocalith
