/*
 * Shared text helpers for the English readers. They split words at the byte level, treating ASCII
 * and a set of multi-byte UTF-8 white-space characters alike, and offer ASCII-only case tests and
 * overflow-checked 128-bit arithmetic for number values. words, firstWord and lastWord return
 * views into the caller's text, so that text must outlive them.
 */
#include "TextNorm/itn/en/words.hpp"

#include <algorithm>

#include "TextNorm/custom_rules.hpp"
#include "TextNorm/lib/text.hpp"

namespace textnorm::itn::en {

// Returns the byte length of the white-space character starting at i, or 0 for any other byte. i
// must be below s.size(), and a multi-byte sequence cut off by the end of s counts as no white
// space.
std::size_t whiteSpaceAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
    if (c == 0xC2 && i + 1 < s.size()) {
        const auto d = static_cast<unsigned char>(s[i + 1]);
        return d == 0x85 || d == 0xA0 ? 2 : 0;
    }
    if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
        const auto d = static_cast<unsigned char>(s[i + 1]);
        const auto e = static_cast<unsigned char>(s[i + 2]);
        if (c == 0xE1) return d == 0x9A && e == 0x80 ? 3 : 0;
        if (c == 0xE3) return d == 0x80 && e == 0x80 ? 3 : 0;
        if (d == 0x80) return (e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF ? 3 : 0;
        return d == 0x81 && e == 0x9F ? 3 : 0;
    }
    return 0;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

// True for empty text; any byte of 0x80 or above makes it false, so non-ASCII text never counts as
// lower-case.
bool isAsciiLowerCase(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return isAsciiUpper(c) || (c & 0x80) != 0; });
}

std::string lower(std::string_view text) { return custom_rules::lowerCase(text); }

std::string_view trim(std::string_view text) { return text::trim(text); }

// Skips leading white space of any recognised width, then takes bytes up to the next white space;
// text that is all white space gives an empty view.
std::string_view firstWord(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t gap = whiteSpaceAt(text, start);
        if (gap == 0) break;
        start += gap;
    }
    std::size_t end = start;
    while (end < text.size() && whiteSpaceAt(text, end) == 0) ++end;
    return text.substr(start, end - start);
}

std::string_view lastWord(std::string_view text) {
    text = trim(text);
    std::size_t start = text.size();
    while (start > 0) {
        // Step back to the lead byte of the character before `start`: a white-space character of
        // several bytes must not leave its continuation bytes at the front of the word.
        std::size_t lead = start - 1;
        const auto c = static_cast<unsigned char>(text[lead]);
        if (c < 0x80) {
            if (c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
            start = lead;
            continue;
        }
        while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        if (whiteSpaceAt(text, lead) > 0) break;
        start = lead;
    }
    return text.substr(start);
}

// `lowerNeedle` must already be lower-case; only ASCII letters are folded, so other bytes must
// match exactly.
bool containsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
    if (lowerNeedle.empty()) return true;
    if (lowerNeedle.size() > text.size()) return false;
    // Candidates are the places of the needle's first letter in either case, found with the library's
    // fast search; every class runs this on every span, so a byte-by-byte scan would cost the most.
    const char first = lowerNeedle.front();
    const char upperFirst = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const std::size_t last = text.size() - lowerNeedle.size();
    std::size_t lowerAt = text.find(first);
    std::size_t upperAt = upperFirst == first ? std::string_view::npos : text.find(upperFirst);
    while (true) {
        // Takes the nearer of the two candidates and advances only the stream it came from, so
        // each first-letter position is tried once. Example: needle "ab" in "xAb" finds no 'a' but
        // finds 'A' at 1, then 'b' matches at 2.
        const std::size_t at = std::min(lowerAt, upperAt);
        if (at == std::string_view::npos || at > last) return false;
        std::size_t k = 1;
        while (k < lowerNeedle.size()) {
            char c = text[at + k];
            if (isAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
            if (c != lowerNeedle[k]) break;
            ++k;
        }
        if (k == lowerNeedle.size()) return true;
        if (at == lowerAt) {
            lowerAt = text.find(first, at + 1);
        } else {
            upperAt = text.find(upperFirst, at + 1);
        }
    }
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // Plain spaces and printable ASCII are settled at once. Control bytes and non-ASCII go to
    // whiteSpaceAt, so a control byte other than tab to carriage return stays part of a word.
    const auto gapAt = [&](std::size_t k) -> std::size_t {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c == ' ') return 1;
        if (c > ' ' && c < 0x80) return 0;
        return whiteSpaceAt(text, k);
    };
    while (i < text.size()) {
        const std::size_t gap = gapAt(i);
        if (gap > 0) {
            i += gap;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && gapAt(i) == 0) ++i;
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string out;
    // Joins the words from `from` up to but not including `to`, clipped at the vector's end, with
    // single spaces; the result is empty when from is not below to.
    for (std::size_t i = from; i < to && i < words.size(); ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// Builds the digits least significant first, then reverses them: -42 gives "24", then "24-", then
// "-42". The do-while still gives "0" for zero.
std::string toDecimal(Int128 value) {
    const bool negative = value < 0;
    // Work in unsigned so that the most negative value has a magnitude too.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    do {
        digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::optional<int64_t> toInt64(Int128 value) {
    if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(value);
}

// The compiler builtins detect overflow, so a sum or product past the Int128 range gives nothing
// instead of wrapping.
std::optional<Int128> add(Int128 a, Int128 b) {
    Int128 out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

std::optional<Int128> multiply(Int128 a, Int128 b) {
    Int128 out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// Takes only ASCII digits, with no sign or spaces: "123" goes 1, 12, 123. An empty string, any
// other byte or a value past Int128 gives nothing.
std::optional<Int128> parseDigits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    Int128 value = 0;
    for (const char c : digits) {
        if (!isAsciiDigit(c)) return std::nullopt;
        const auto scaled = multiply(value, 10);
        if (!scaled) return std::nullopt;
        const auto next = add(*scaled, c - '0');
        if (!next) return std::nullopt;
        value = *next;
    }
    return value;
}

// Removes every repeated copy, not just one. An empty piece leaves the text unchanged.
std::string_view stripLeading(std::string_view text, std::string_view piece) {
    while (!piece.empty() && text.starts_with(piece)) text.remove_prefix(piece.size());
    return text;
}

// stripTrailing("ha ha", " ha") leaves "ha", because "ha" no longer ends with " ha".
std::string_view stripTrailing(std::string_view text, std::string_view piece) {
    while (!piece.empty() && text.ends_with(piece)) text.remove_suffix(piece.size());
    return text;
}

}  // namespace textnorm::itn::en
