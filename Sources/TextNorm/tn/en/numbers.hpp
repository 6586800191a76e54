#pragma once

// English number words for the written-to-spoken classes: lower case, single spaces, no hyphens.

#include <cstdint>
#include <string>
#include <string_view>

namespace textnorm::tn::en {

// A group below 2000 (1000 to 1999 read as "ten hundred" to "nineteen hundred"); 0 gives "".
std::string chunk_to_words(uint32_t n);
std::string number_to_words(int64_t n);
// "and" after the hundreds of the last group. Values of 2 x 10^21 and more, which no scale word can
// carry, are read digit by digit.
std::string number_to_words_and(unsigned __int128 n);
// One word per ASCII digit; every other character is skipped.
std::string spell_digits(std::string_view text);

}  // namespace textnorm::tn::en
