#pragma once

// Spoken cardinal numbers: the plain and the aviation readings of number words, and the cardinal class.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::cardinal {

using Reading = std::optional<Int128> (*)(std::string_view);

// "o", "oh", "zero" → '0'; "one" … "nine" → '1' … '9'.
std::optional<char> single_digit_char(std::string_view word);
// Table lookups of the readings (lower-case words).
std::optional<int64_t> onesValue(std::string_view word);
std::optional<int64_t> tensValue(std::string_view word);
std::optional<Int128> scaleValue(std::string_view word);
// A word that a reading may hold (the tables, the digit words, "a" and "and"); any other word makes
// both readings decline.
bool isNumberWord(std::string_view word);
// The same for a word in any letter case, without copying a short ASCII one.
bool isNumberWordInAnyCase(std::string_view word);

// Words already lower-cased and without "a" and "and". Declines on a word outside the tables and on a
// value beyond the 128-bit range.
std::optional<Int128> grammatical_words_to_number(const std::vector<std::string_view>& words);
std::optional<Int128> words_to_number(std::string_view text);
// One number as people say it, of any length: a cardinal whose groups below a thousand are each
// followed by a smaller scale than the one before ("one million two hundred thousand three hundred and
// forty"), a year-like pair ("twenty twenty one") or a run of digit words ("oh seven"). Two numbers side
// by side ("one eight hundred", "five twenty") are not.
bool well_formed(std::string_view text);
// The century of a year-like pair ("nineteen eighty four" 19, "twenty thirty" 20, "ten sixty six" 10),
// or nothing for any other text. Such a pair is a year only where a year can stand; before what it
// counts ("sixty seventy people") it is two numbers.
std::optional<int64_t> year_pair_century(std::string_view text);
// Whether a year-like pair (2030 for "twenty thirty") may be a range of two counts: the second rises
// from the first by ten at most ("sixty seventy", "eleven twelve", "twenty twenty one").
bool pair_reads_as_range(int64_t year);
// The plain reading of an amount or a quantity, one number said whole (never a sum of two numbers side
// by side, see well_formed): declines on a year-like pair that may be a range of two
// ("twenty thirty dollars"); any other pair is one count ("nineteen ninety nine dollars" 1999).
std::optional<Int128> count_words_to_number(std::string_view text);
std::optional<Int128> words_to_number_aviation(std::string_view text);
// A number from 10 to 99 said with the lower-case words from i on, a teen or a tens word with an optional
// unit ("fifteen", "forty", "forty five"); moves i past it.
std::optional<int64_t> two_digit_number(const std::vector<std::string_view>& words, std::size_t& i);
std::optional<std::string> parse_with_reading(std::string_view text, Reading reading);

}  // namespace textnorm::itn::en::cardinal
