#pragma once

// Number readings as digit-by-digit machines: one path per number length, each digit writing its
// words as soon as they are known, with a small context carried from digit to digit.

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TextNorm/grammars/builder.hpp"

namespace textnorm::grammars {

struct NumberContext {
    int tens = 0;          // a tens digit waiting for its unit
    int groupNonZero = 0;  // the current group has a non-zero digit before its unit
    int any = 0;           // some word is already written
    int extra = 0;         // reading-specific
    int open = 0;          // reading-specific
    bool operator<(const NumberContext& o) const {
        return std::tie(tens, groupNonZero, any, extra, open) <
               std::tie(o.tens, o.groupNonZero, o.any, o.extra, o.open);
    }
};

struct DigitStep {
    std::string output;
    NumberContext next;
};

struct NumberReading {
    int maxDigits = 12;
    // Accepted spellings of each digit value.
    std::vector<std::vector<std::string>> digits;
    // remaining: digits still to come after this one; first: this is the number's first digit.
    std::function<DigitStep(const NumberContext&, int remaining, int digit, bool first)> step;
    // Input to read after the last digit and the output it gives; the default reads and writes nothing.
    std::function<std::vector<std::pair<std::string, std::string>>(const NumberContext&)> finish;
};

struct Grouping {
    std::vector<std::string> separators;
    std::function<bool(int remaining)> separatorAfter;
};

// Numbers of 1 to maxDigits digits without a leading zero; with a grouping, a separator is required at
// every group boundary.
Fst digitMachine(const NumberReading& reading, const Grouping* grouping = nullptr);

std::vector<std::vector<std::string>> asciiDigits();
// ASCII digits plus one more spelling per digit starting at the given UTF-8 code point.
std::vector<std::vector<std::string>> asciiDigitsAnd(char32_t zero);
Grouping thousandsGrouping(std::vector<std::string> separators);
// Thousands set apart by an ordinary, no-break, thin or narrow no-break space ("12 345"), as German,
// French and Spanish write them.
Grouping spaceGrouping();

struct LanguageNumbers {
    NumberReading cardinal;
    std::string zero;
    std::string minus;
    std::vector<Grouping> groupings;
    // Written between the minus word and the number.
    std::string minusJoiner = " ";
    // A run of digits with these between them is one number, read whole or left as written.
    std::vector<std::string> groupSeparators = {};
    std::vector<std::string> decimalSeparators = {};
    // Spaces join a run too, but only before three or more digits ("2 3" is two numbers).
    std::vector<std::string> spaceSeparators = {};
    // Written without spaces between words: nothing but the run's own length keeps a reading from
    // starting after one of its group marks ("12,345,…円").
    bool unspaced = false;
};

// Digit runs go on through the language's own separators and through the spaces people type between
// groups, so that a run is read whole or not at all.
LanguageNumbers readsRunsWhole(LanguageNumbers numbers, std::vector<std::string> groupSeparators,
                               std::vector<std::string> decimalSeparators);
// Written without spaces ("マイナス五"); runs go on through ASCII and full-width commas and full stops.
LanguageNumbers unspacedNumbers(LanguageNumbers numbers);

// Writes words separated by single spaces.
struct Words {
    std::string& out;
    NumberContext& ctx;
    void operator()(const std::string& word) {
        if (word.empty()) return;
        if (ctx.any) out += ' ';
        out += word;
        ctx.any = 1;
    }
};

// Writes words with no space between them (Japanese, Chinese).
struct Glued {
    std::string& out;
    NumberContext& ctx;
    void operator()(const std::string& word) {
        out += word;
        if (!word.empty()) ctx.any = 1;
    }
};

// Classify side: every cardinal of the language in any of its digit spellings, with or without group
// separators, copied as plain ASCII digits.
Fst cardinalDigits(const LanguageNumbers& numbers);
// Verbalize side: plain ASCII digits as the language's words, zero included.
Fst cardinalWords(const LanguageNumbers& numbers);

}  // namespace textnorm::grammars
