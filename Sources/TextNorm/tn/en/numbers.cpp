/*
 * Spells integers as lower-case English words. Each value is cut into groups of three digits, from
 * the largest scale word down. chunk_to_words reads one group, and appendWord joins the pieces
 * with single spaces and drops empty ones, so a zero group adds nothing. number_to_words takes an
 * int64_t. number_to_words_and takes a 128-bit value and puts "and" inside the final group. A
 * group too large for words, and anything number_to_words_and cannot carry, is read digit by digit
 * through spell_digits.
 */
#include "TextNorm/tn/en/numbers.hpp"

#include <array>
#include <utility>

namespace textnorm::tn::en {
namespace {

// Indexed by value 0 to 19; chunk_to_words also indexes it by n / 100, which stays within 19 for
// every n below 2000.
constexpr std::array<std::string_view, 20> kOnes = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit; entries 0 and 1 are empty because values below 20 come from kOnes.
constexpr std::array<std::string_view, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                                    "fifty", "sixty", "seventy", "eighty", "ninety"};
// Largest scale first, so each loop peels groups from the top; 10^18 is the largest power of a
// thousand below the int64_t limit.
constexpr std::array<std::pair<std::string_view, uint64_t>, 6> kScales = {{
    {"quintillion", 1000000000000000000ULL},
    {"quadrillion", 1000000000000000ULL},
    {"trillion", 1000000000000ULL},
    {"billion", 1000000000ULL},
    {"million", 1000000ULL},
    {"thousand", 1000ULL},
}};

void appendWord(std::string& out, std::string_view word) {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
}

// Prepends n % 10 until n is zero; the do-while makes 0 give "0" rather than an empty string.
std::string decimalDigits(unsigned __int128 n) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return digits;
}

}  // namespace

std::string chunk_to_words(uint32_t n) {
    std::string out;
    if (n >= 2000) return spell_digits(decimalDigits(n));  // outside the contract; never indexes past the table
    if (n >= 100) {
        appendWord(out, kOnes[n / 100]);
        appendWord(out, "hundred");
    }
    // Example: 342 gives "three hundred" above, then r = 42 adds "forty" and "two"; r = 0 adds
    // nothing, so 300 is "three hundred".
    const uint32_t r = n % 100;
    if (r >= 1 && r <= 19) {
        appendWord(out, kOnes[r]);
    } else if (r >= 20) {
        appendWord(out, kTens[r / 10]);
        if (r % 10 != 0) appendWord(out, kOnes[r % 10]);
    }
    return out;
}

std::string number_to_words(int64_t n) {
    if (n == 0) return "zero";
    // Negating the unsigned value lets INT64_MIN, whose magnitude has no int64_t form, still come
    // out as 9223372036854775808.
    uint64_t value = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string out;
    for (const auto& [word, scale] : kScales) {
        if (value < scale) continue;
        // The quotient stays below 1000 for every scale but quintillion, where it reaches at most
        // 9, so chunk_to_words always gets a value below 2000.
        appendWord(out, chunk_to_words(static_cast<uint32_t>(value / scale)));
        appendWord(out, word);
        value %= scale;
    }
    if (value != 0) appendWord(out, chunk_to_words(static_cast<uint32_t>(value)));
    return n < 0 ? "minus " + out : out;
}

std::string number_to_words_and(unsigned __int128 n) {
    if (n == 0) return "zero";
    // At 2000 x 10^18 the quintillion quotient would reach 2000, past what chunk_to_words reads as
    // words.
    const unsigned __int128 limit = static_cast<unsigned __int128>(2000) * kScales[0].second;
    if (n >= limit) return spell_digits(decimalDigits(n));
    std::string out;
    for (const auto& [word, scale] : kScales) {
        if (n < scale) continue;
        const auto quotient = n / scale;
        appendWord(out, chunk_to_words(static_cast<uint32_t>(quotient)));
        appendWord(out, word);
        // After the loop n is below 1000, so the uint32_t cast below keeps it whole.
        n -= quotient * scale;
    }
    const auto r = static_cast<uint32_t>(n);
    // Example: 1105 leaves r = 105 and gives "one thousand one hundred and five"; r = 100 takes
    // the next branch and gets no "and".
    if (r >= 100 && r % 100 != 0) {
        appendWord(out, kOnes[r / 100]);
        out += " hundred and ";
        out += chunk_to_words(r % 100);
    } else if (r >= 100) {
        appendWord(out, kOnes[r / 100]);
        out += " hundred";
    } else if (r != 0) {
        appendWord(out, chunk_to_words(r));
    }
    return out;
}

std::string spell_digits(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c >= '0' && c <= '9') appendWord(out, kOnes[static_cast<std::size_t>(c - '0')]);
    }
    return out;
}

}  // namespace textnorm::tn::en
