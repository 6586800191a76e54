#include "TextNorm/lib/text.hpp"

namespace textnorm::text {

bool isValidUtf8(std::string_view bytes) {
    bool wellFormed = true;
    for (std::size_t i = 0; i < bytes.size() && wellFormed;) i = scanUtf8Sequence(bytes, i, wellFormed);
    return wellFormed;
}

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        bool wellFormed = true;
        const std::size_t end = scanUtf8Sequence(utf8, i, wellFormed);
        // Callers check first; should a bad sequence slip through, it reads as the lossy decode reads it.
        out.push_back(wellFormed ? decodeUtf8Sequence(utf8, i, end) : U'\uFFFD');
        i = end;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) appendUtf8(out, c);
    return out;
}

namespace {

// Length of the white-space character starting at `i`, or 0.
std::size_t whiteSpaceAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return isWhiteSpace(c) ? 1 : 0;
    std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) return 0;
    const std::u32string cp = decode(s.substr(i, len));
    return !cp.empty() && isWhiteSpace(cp[0]) ? len : 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    // The common case, a text that starts and ends with a visible ASCII character, needs no decoding.
    const auto visibleAscii = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!text.empty() && visibleAscii(text.front()) && visibleAscii(text.back())) return text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = whiteSpaceAt(text, begin);
        if (len == 0) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (whiteSpaceAt(text, start) != end - start) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace textnorm::text
