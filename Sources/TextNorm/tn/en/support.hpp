/*
 * Gives the parsers in this folder ASCII character tests, case changes, trimming, string tests,
 * checked integer parsing, and UTF-8 aware reading of characters and white space. The character
 * tests and case changes touch only ASCII, so the bytes of multi-byte UTF-8 pass through lower and
 * upper unchanged. Trimming, white space tests and UTF-8 decoding defer to the text library. The
 * integer parsers accept digits only and return nothing instead of wrapping on overflow.
 */
#pragma once

// Small readers shared by the written-to-spoken classes: ASCII character tests and checked integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "TextNorm/lib/text.hpp"

namespace textnorm::tn::en::support {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool isLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool isLetter(char c) { return isUpper(c) || isLower(c); }
// Only 'A' to 'Z' shift; other bytes, non-ASCII ones included, come back as they are.
inline char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
inline char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string_view trim(std::string_view s) { return text::trim(s); }
// White space removed at the end only.
inline std::string_view trimEnd(std::string_view s) {
    const std::string_view t = text::trim(s);
    if (t.empty()) return t;
    // The trimmed view's offset inside s plus its length marks where trailing white space starts,
    // so leading white space is kept; input of white space only gives an empty view.
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

inline bool allDigits(std::string_view s) {
    // Empty text is not all digits, so every parser below rejects "" and a lone sign.
    if (s.empty()) return false;
    for (const char c : s)
        if (!isDigit(c)) return false;
    return true;
}
inline bool allLetters(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!isLetter(c)) return false;
    return true;
}

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLower(c);
    return out;
}
inline std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toUpper(c);
    return out;
}

inline std::string removeAll(std::string_view s, char drop) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s)
        if (c != drop) out += c;
    return out;
}

inline bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
inline bool startsWith(std::string_view s, std::string_view head) {
    return s.size() >= head.size() && s.substr(0, head.size()) == head;
}

// Unsigned digits only; nothing on overflow.
inline std::optional<unsigned __int128> parseU128(std::string_view s) {
    if (!allDigits(s)) return std::nullopt;
    unsigned __int128 value = 0;
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (const char c : s) {
        const auto d = static_cast<unsigned>(c - '0');
        // value * 10 + d would pass max exactly when value exceeds (max - d) / 10, so the test
        // comes before the multiply.
        if (value > (max - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Digits only, no sign; nothing when the value does not fit a signed 64-bit integer.
inline std::optional<int64_t> parseDigitsI64(std::string_view s) {
    if (!allDigits(s)) return std::nullopt;
    int64_t value = 0;
    for (const char c : s) {
        const int d = c - '0';
        // Example: for "9223372036854775808" the last step has value 922337203685477580 and d = 8,
        // and (INT64_MAX - 8) / 10 is 922337203685477579, so it is rejected; with d = 7 the bound
        // is 922337203685477580 and INT64_MAX is accepted.
        if (value > (INT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// An optional "+" or "-", then digits.
inline std::optional<int64_t> parseSignedI64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!allDigits(s)) return std::nullopt;
    uint64_t value = 0;
    // A negative value may reach one past INT64_MAX, so "-9223372036854775808" parses to
    // INT64_MIN.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (const char c : s) {
        const auto d = static_cast<uint64_t>(c - '0');
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    // Negating in unsigned arithmetic avoids signed overflow for INT64_MIN's magnitude.
    return negative ? static_cast<int64_t>(uint64_t{0} - value) : static_cast<int64_t>(value);
}

// The character at s[i] and the index after it; a bad sequence reads as U+FFFD.
inline char32_t nextCharacter(std::string_view s, std::size_t& i) {
    // i must be below s.size(); a byte below 0x80 is a whole character.
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    bool wellFormed = true;
    // i is set to the scan's end whether or not the sequence was well formed.
    const std::size_t end = text::scanUtf8Sequence(s, i, wellFormed);
    const char32_t c = wellFormed ? text::decodeUtf8Sequence(s, i, end) : U'\uFFFD';
    i = end;
    return c;
}

inline bool containsWhiteSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (text::isWhiteSpace(nextCharacter(s, i))) return true;
    return false;
}

// Words between runs of Unicode White_Space.
inline std::vector<std::string_view> splitWhiteSpace(std::string_view s) {
    std::vector<std::string_view> words;
    // npos means between words, and otherwise holds the first byte of the current word, so runs of
    // white space add no empty words and empty input gives none.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        // nextCharacter moves i past the character, so its first byte is kept here.
        const std::size_t at = i;
        if (text::isWhiteSpace(nextCharacter(s, i))) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that reaches the end of s has no white space after it to close it.
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

}  // namespace textnorm::tn::en::support
