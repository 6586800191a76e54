#pragma once

// Helpers shared by the spoken-to-written classes: lower-casing, words split at Unicode white space,
// and 128-bit numbers with checked arithmetic.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::itn::en {

using Int128 = __int128;

// Full Unicode lower-casing; ASCII text takes a fast path.
std::string lower(std::string_view text);
// True when lower(text) would return the text unchanged without looking further (ASCII, no capitals).
bool isAsciiLowerCase(std::string_view text);
std::string_view trim(std::string_view text);
// Byte length of the white-space character at text[i], or 0; only valid UTF-8 reaches the classes.
std::size_t whiteSpaceAt(std::string_view text, std::size_t i);
// Cheap looks at a text before a class does its real work (the words of `words` at either end).
std::string_view firstWord(std::string_view text);
std::string_view lastWord(std::string_view text);
bool containsIgnoringCase(std::string_view text, std::string_view lowerNeedle);
// The maximal runs of non-white-space characters.
std::vector<std::string_view> words(std::string_view text);
std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to);
inline std::string join(const std::vector<std::string_view>& words, std::size_t from = 0) {
    return join(words, from, words.size());
}
// Plain decimal digits with a leading "-" when negative.
std::string toDecimal(Int128 value);
std::optional<int64_t> toInt64(Int128 value);
// Checked arithmetic: nothing on overflow.
std::optional<Int128> add(Int128 a, Int128 b);
std::optional<Int128> multiply(Int128 a, Int128 b);
// A run of ASCII digits read as a number; nothing when it does not fit.
std::optional<Int128> parseDigits(std::string_view digits);
// Removes every leading (or trailing) repetition of `piece`.
std::string_view stripLeading(std::string_view text, std::string_view piece);
std::string_view stripTrailing(std::string_view text, std::string_view piece);
bool isAsciiLetter(char c);
template <typename Table>
bool contains(const Table& table, std::string_view word) {
    return std::find(std::begin(table), std::end(table), word) != std::end(table);
}
bool isAsciiDigit(char c);
bool isAsciiUpper(char c);

}  // namespace textnorm::itn::en
