/*
 * Spells English numbers. englishReading walks a digit run from left to right and emits words from
 * the tables for each digit, while the NumberContext carries the pending tens digit and whether
 * the current group of three held anything. numbers() wraps the cardinal reading with comma
 * grouping of thousands, and ordinalWords reuses the same walk but ends on an ordinal.
 * ordinalDigits copies the digits unchanged and picks "st", "nd", "rd" or "th" from the last two
 * once the run ends.
 */
#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

namespace {

const char* const kEnOnes[] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
const char* const kEnTeens[] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kEnTens[] = {"",      "ten",   "twenty",  "thirty", "forty",
                               "fifty", "sixty", "seventy", "eighty", "ninety"};
const char* const kEnScales[] = {"", "thousand", "million", "billion", "trillion"};
const char* const kEnOnesOrdinal[] = {"",      "first", "second",  "third",  "fourth",
                                      "fifth", "sixth", "seventh", "eighth", "ninth"};
const char* const kEnTeensOrdinal[] = {"tenth",     "eleventh",  "twelfth",     "thirteenth", "fourteenth",
                                       "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
const char* const kEnTensOrdinal[] = {"",         "tenth",    "twentieth",  "thirtieth", "fortieth",
                                      "fiftieth", "sixtieth", "seventieth", "eightieth", "ninetieth"};

// Reads 0 to 99. 0 gives the empty string from kEnOnes[0], so a zero pair adds no word, and 45
// becomes "forty" plus " five".
std::string enTwo(int n) {
    if (n < 10) return kEnOnes[n];
    if (n < 20) return kEnTeens[n - 10];
    return std::string(kEnTens[n / 10]) + (n % 10 ? std::string(" ") + kEnOnes[n % 10] : "");
}

// Ordinal of 1 to 99: round tens take their own form (40 gives "fortieth"), and the rest keep the
// cardinal tens and make only the unit ordinal (42 gives "forty second").
std::string enTwoOrdinal(int n) {
    if (n < 10) return kEnOnesOrdinal[n];
    if (n < 20) return kEnTeensOrdinal[n - 10];
    if (n % 10 == 0) return kEnTensOrdinal[n / 10];
    return std::string(kEnTens[n / 10]) + " " + kEnOnesOrdinal[n % 10];
}

NumberReading englishReading(bool ordinal) {
    NumberReading r;
    r.maxDigits = 15;
    r.digits = asciiDigits();
    // remaining counts the digits still to come, so remaining % 3 places the digit in its group.
    // In "12345", the 1 (4 left) is held as tens, the 2 (3 left) closes "twelve thousand", the 3
    // gives "three hundred", and 4 and 5 give "forty five".
    r.step = [ordinal](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        Words emit{s.output, s.next};
        switch (remaining % 3) {
            case 2:
                if (d) {
                    emit(kEnOnes[d]);
                    emit("hundred");
                    s.next.groupNonZero = 1;
                }
                break;
            case 1:
                s.next.tens = d;
                if (d) s.next.groupNonZero = 1;
                break;
            default: {
                const int tu = c.tens * 10 + d;
                if (ordinal && remaining == 0) {
                    // Without a last pair the number ends on "hundred", "thousand", ...: add "th".
                    if (tu) {
                        emit(enTwoOrdinal(tu));
                    } else {
                        s.output += "th";
                    }
                } else {
                    if (tu) {
                        emit(enTwo(tu));
                        s.next.groupNonZero = 1;
                    }
                    // A scale is said only when its group was not all zeros, so "1000000" gives
                    // "one million" with no "thousand". With maxDigits 15, remaining / 3 is at
                    // most 4, which is "trillion".
                    if (remaining > 0 && s.next.groupNonZero) emit(kEnScales[remaining / 3]);
                }
                s.next.tens = 0;
                s.next.groupNonZero = 0;
            }
        }
        return s;
    };
    return r;
}

}  // namespace

LanguageNumbers numbers() {
    return readsRunsWhole({englishReading(false), "zero", "minus", {thousandsGrouping({","})}}, {","},
                          {".", ","});
}

NumberReading ordinalWords() {
    return englishReading(true);
}

NumberReading ordinalDigits() {
    NumberReading r;
    r.maxDigits = 15;
    r.digits = asciiDigits();
    // extra: the last two digits, which choose the suffix.
    r.step = [](const NumberContext& c, int, int d, bool) {
        NumberContext next = c;
        // extra keeps only the last two digits, so for "112" it goes 1, 11, 12.
        next.extra = (c.extra % 10) * 10 + d;
        return DigitStep{std::string(1, static_cast<char>('0' + d)), next};
    };
    r.finish = [](const NumberContext& c) {
        const int tu = c.extra;
        std::string suffix = "th";
        // A tens digit of 1 keeps "th" (12th, 112th). Otherwise the unit digit decides: 21st,
        // 22nd, 23rd, 20th.
        if (tu / 10 != 1) {
            if (tu % 10 == 1) suffix = "st";
            if (tu % 10 == 2) suffix = "nd";
            if (tu % 10 == 3) suffix = "rd";
        }
        return std::vector<std::pair<std::string, std::string>>{{suffix, ""}};
    };
    return r;
}

}  // namespace textnorm::grammars::en
