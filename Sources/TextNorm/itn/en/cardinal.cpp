#include "TextNorm/itn/en/cardinal.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "TextNorm/lib/text.hpp"

namespace textnorm::itn::en::cardinal {
namespace {

constexpr std::array<std::string_view, 20> ONES = {"zero",    "one",     "two",       "three",    "four",
                                                   "five",    "six",     "seven",     "eight",    "nine",
                                                   "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                   "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> TENS = {"twenty", "thirty",  "forty",  "fifty",
                                                  "sixty",  "seventy", "eighty", "ninety"};

constexpr Int128 pow10(int n) {
    Int128 v = 1;
    for (int i = 0; i < n; ++i) v *= 10;
    return v;
}

constexpr std::array<std::pair<std::string_view, Int128>, 10> SCALES = {{
    {"hundred", 100},
    {"thousand", 1000},
    {"million", pow10(6)},
    {"billion", pow10(9)},
    {"trillion", pow10(12)},
    {"quadrillion", pow10(15)},
    {"quintillion", pow10(18)},
    {"sextillion", pow10(21)},
    {"lakh", 100000},
    {"crore", 10000000},
}};

bool isScale(std::string_view w);

enum class Kind : uint8_t { ones, tens, scale, filler };
struct NumberWord {
    std::string_view word;
    Kind kind;
    Int128 value;
};

// Every word a reading holds, by first letter: the readings look words up at every span of every
// sentence, and most words are no number word at all.
using Bucket = std::vector<NumberWord>;
const std::array<Bucket, 26>& numberWords() {
    static const std::array<Bucket, 26> table = [] {
        std::array<Bucket, 26> t;
        const auto add = [&](std::string_view w, Kind kind, Int128 value) {
            t[static_cast<std::size_t>(w[0] - 'a')].push_back({w, kind, value});
        };
        for (std::size_t i = 0; i < ONES.size(); ++i) add(ONES[i], Kind::ones, static_cast<Int128>(i));
        for (std::size_t i = 0; i < TENS.size(); ++i)
            add(TENS[i], Kind::tens, static_cast<Int128>(20 + 10 * i));
        for (const auto& [name, value] : SCALES) add(name, Kind::scale, value);
        for (const std::string_view w : {"a", "and", "o", "oh"}) add(w, Kind::filler, 0);
        return t;
    }();
    return table;
}

const NumberWord* findNumberWord(std::string_view w) {
    if (w.empty() || w[0] < 'a' || w[0] > 'z') return nullptr;
    for (const NumberWord& n : numberWords()[static_cast<std::size_t>(w[0] - 'a')]) {
        if (n.word == w) return &n;
    }
    return nullptr;
}

// The words of a reading: lower-cased, split at white space, without "a" and "and". Those two count
// only where a number says them ("a hundred", "two thousand and five"); anywhere else the text is no
// number, so that "five and six" does not read 11 and a span does not swallow the "a" or "and" next to it.
std::optional<std::vector<std::string_view>> readingWords(std::string_view text, std::string& storage) {
    std::string_view source = text;
    if (!isAsciiLowerCase(text)) {
        storage = lower(text);
        source = storage;
    }
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < source.size();) {
        if (const std::size_t gap = whiteSpaceAt(source, at)) {
            at += gap;
            continue;
        }
        const std::size_t start = at;
        while (at < source.size() && whiteSpaceAt(source, at) == 0) ++at;
        // Every reading declines on a word outside its tables; most texts fail here, at once.
        if (!isNumberWord(source.substr(start, at - start))) return std::nullopt;
        out.push_back(source.substr(start, at - start));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == "a" && (i != 0 || out.size() == 1 || !isScale(out[1]))) return std::nullopt;
        if (out[i] == "and" && (i == 0 || i + 1 == out.size() || !isScale(out[i - 1]))) return std::nullopt;
    }
    std::erase_if(out, [](std::string_view w) { return w == "a" || w == "and"; });
    return out;
}

using Words = std::span<const std::string_view>;

// The hundreds reading reads the words after "nineteen hundred" as a number of their own, which may
// start with "twenty hundred" again: a chain longer than any number says is read by the general
// reading, so that hostile text costs neither quadratic time nor a stack frame per pair of words.
constexpr int kHundredsDepth = 8;

// Two or more digit words read digit by digit; nothing when a word is no digit word.
std::optional<Int128> digitRun(Words ws, bool& allDigits) {
    allDigits = false;
    if (ws.size() < 2) return std::nullopt;
    std::string digits;
    for (const auto w : ws) {
        const auto d = single_digit_char(w);
        if (!d) return std::nullopt;
        digits += *d;
    }
    allDigits = true;
    return parseDigits(digits);
}

std::optional<Int128> general(Words ws) {
    Int128 total = 0;
    Int128 current = 0;
    bool seen = false;
    for (const auto w : ws) {
        std::optional<Int128> next;
        if (auto v = onesValue(w)) {
            next = add(current, *v);
            if (!next) return std::nullopt;
            current = *next;
        } else if (auto t = tensValue(w)) {
            next = add(current, *t);
            if (!next) return std::nullopt;
            current = *next;
        } else if (w == "hundred") {
            next = multiply(std::max<Int128>(current, 1), 100);
            if (!next) return std::nullopt;
            current = *next;
        } else if (auto s = scaleValue(w)) {
            const auto part = multiply(*s, std::max<Int128>(current, 1));
            if (!part) return std::nullopt;
            next = add(total, *part);
            if (!next) return std::nullopt;
            total = *next;
            current = 0;
        } else {
            return std::nullopt;
        }
        seen = true;
    }
    if (!seen) return std::nullopt;
    return add(total, current);
}

std::optional<Int128> grammatical(Words ws, int depth);

// The plain reading of words already split and filtered.
std::optional<Int128> plain(Words ws, int depth) {
    if (ws.empty()) return std::nullopt;
    if (ws.size() == 1) return grammatical(ws, depth);
    bool allDigits = false;
    const auto digits = digitRun(ws, allDigits);
    if (allDigits) return digits;
    return grammatical(ws, depth);
}

// first × 100 + the plain reading of the words from the third on.
std::optional<Int128> hundredsAnd(int64_t first, Words ws, int depth) {
    const auto rest = plain(ws.subspan(2), depth + 1);
    if (!rest) return std::nullopt;
    return add(static_cast<Int128>(first) * 100, *rest);
}

// A century word ("ten" to "nineteen", or a tens word) and then the year within it: a tens word with
// an optional unit, or a teen. Such a pair is read as a year, never a sum: "twenty thirty" 2030,
// "nineteen eighty four" 1984, "ten sixty six" 1066, "twenty ten" 2010. The century, or nothing.
std::optional<int64_t> yearPairCentury(Words ws) {
    if (ws.size() < 2 || ws.size() > 3) return std::nullopt;
    const auto firstOnes = onesValue(ws[0]);
    const auto firstTens = tensValue(ws[0]);
    const bool teen = firstOnes && *firstOnes >= 10;
    if (!teen && !firstTens) return std::nullopt;
    const auto secondOnes = onesValue(ws[1]);
    if (tensValue(ws[1])) {
        if (ws.size() == 3) {
            const auto unit = onesValue(ws[2]);
            if (!unit || *unit < 1 || *unit > 9) return std::nullopt;
        }
    } else if (!secondOnes || *secondOnes < 10 || ws.size() != 2) {
        return std::nullopt;
    }
    return teen ? *firstOnes : *firstTens;
}

std::optional<Int128> yearPair(Words ws) {
    const auto century = yearPairCentury(ws);
    if (!century) return std::nullopt;
    int64_t rest = onesValue(ws[1]).value_or(0) + tensValue(ws[1]).value_or(0);
    if (ws.size() == 3) rest += *onesValue(ws[2]);
    return static_cast<Int128>(*century) * 100 + rest;
}

std::optional<Int128> grammatical(Words ws, int depth) {
    if (auto year = yearPair(ws)) return year;
    if (ws.size() >= 2 && ws[1] == "hundred") {
        const auto ones = onesValue(ws[0]);
        const bool teen = ones && *ones >= 11 && *ones <= 19;
        const auto tens = tensValue(ws[0]);
        if (ws.size() == 2) {
            if (teen) return *ones * 100;
            if (tens) return *tens * 100;
        }
        if (depth < kHundredsDepth) {
            if (teen) {
                if (auto v = hundredsAnd(*ones, ws, depth)) return v;
            }
            if (tens) {
                if (auto v = hundredsAnd(*tens, ws, depth)) return v;
            }
        }
    }
    return general(ws);
}

bool isScale(std::string_view w) {
    return scaleValue(w).has_value();
}

}  // namespace

bool well_formed(std::string_view text) {
    std::string storage;
    const auto read = readingWords(text, storage);
    if (!read || read->empty()) return false;
    const Words ws = *read;
    if (yearPair(ws)) return true;
    bool allDigits = false;
    digitRun(ws, allDigits);
    if (allDigits) return true;
    // A number below a hundred ("seven", "twenty", "thirty five"): moves i past it and gives its value.
    const auto below100 = [&](std::size_t& i) -> std::optional<int64_t> {
        if (i >= ws.size()) return std::nullopt;
        if (const auto t = tensValue(ws[i])) {
            ++i;
            if (i < ws.size()) {
                const auto unit = onesValue(ws[i]);
                if (unit && *unit >= 1 && *unit <= 9) {
                    ++i;
                    return *t + *unit;
                }
            }
            return *t;
        }
        const auto o = onesValue(ws[i]);
        if (!o || *o == 0) return std::nullopt;
        ++i;
        return *o;
    };
    Int128 lastScale = 0;
    std::size_t i = 0;
    while (i < ws.size()) {
        // A group below a thousand: "three hundred forty", "nineteen hundred", "thirty five hundred",
        // "hundred five", "seven"; none at all before a scale that the dropped "a" stood for ("a thousand").
        // A count of ten hundreds or more says the whole number's hundreds, so it comes first.
        const std::size_t start = i;
        std::size_t afterCount = i;
        const auto count = ws[i] == "hundred" ? std::optional<int64_t>(1) : below100(afterCount);
        if (ws[i] == "hundred" || (count && afterCount < ws.size() && ws[afterCount] == "hundred")) {
            if (*count >= 10 && start != 0) return false;
            i = ws[i] == "hundred" ? i + 1 : afterCount + 1;
            if (i < ws.size() && ws[i] != "hundred" && !scaleValue(ws[i])) {
                if (!below100(i)) return false;
            }
        } else if (!scaleValue(ws[i]) && !below100(i)) {
            return false;
        }
        if (i == ws.size()) return true;
        // Each scale smaller than the one before: "million", then "thousand".
        const auto scale = scaleValue(ws[i]);
        if (!scale || *scale < 1000 || (lastScale != 0 && *scale >= lastScale)) return false;
        if (i == start && start != 0) return false;
        lastScale = *scale;
        ++i;
    }
    return true;
}

std::optional<int64_t> year_pair_century(std::string_view text) {
    std::string storage;
    const auto read = readingWords(text, storage);
    if (!read) return std::nullopt;
    return yearPairCentury(*read);
}

bool pair_reads_as_range(int64_t year) {
    const int64_t century = year / 100;
    const int64_t rest = year % 100;
    return rest > century && rest - century <= 10;
}

std::optional<Int128> count_words_to_number(std::string_view text) {
    std::string storage;
    const auto read = readingWords(text, storage);
    // Two numbers side by side are no amount: "ninety nine ninety nine dollars" is not $198.
    if (!read || (read->size() > 1 && !well_formed(text))) return std::nullopt;
    if (yearPairCentury(*read)) {
        const auto year = yearPair(*read);
        if (!year || pair_reads_as_range(static_cast<int64_t>(*year))) return std::nullopt;
    }
    return plain(*read, 0);
}

bool isNumberWord(std::string_view w) {
    return findNumberWord(w) != nullptr;
}

bool isNumberWordInAnyCase(std::string_view word) {
    std::array<char, 16> buffer{};
    if (word.size() > buffer.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        // Full lower-casing can turn other letters into ASCII ones.
        if (static_cast<unsigned char>(c) >= 0x80) return isNumberWord(lower(word));
        buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return isNumberWord(std::string_view(buffer.data(), word.size()));
}

std::optional<char> single_digit_char(std::string_view word) {
    if (word == "o" || word == "oh") return '0';
    const NumberWord* n = findNumberWord(word);
    if (!n || n->kind != Kind::ones || n->value > 9) return std::nullopt;
    return static_cast<char>('0' + static_cast<int>(n->value));
}

std::optional<int64_t> onesValue(std::string_view word) {
    const NumberWord* n = findNumberWord(word);
    if (!n || n->kind != Kind::ones) return std::nullopt;
    return static_cast<int64_t>(n->value);
}

std::optional<int64_t> tensValue(std::string_view word) {
    const NumberWord* n = findNumberWord(word);
    if (!n || n->kind != Kind::tens) return std::nullopt;
    return static_cast<int64_t>(n->value);
}

std::optional<Int128> scaleValue(std::string_view word) {
    const NumberWord* n = findNumberWord(word);
    if (!n || n->kind != Kind::scale) return std::nullopt;
    return n->value;
}

std::optional<Int128> grammatical_words_to_number(const std::vector<std::string_view>& ws) {
    return grammatical(ws, 0);
}

std::optional<Int128> words_to_number(std::string_view text) {
    std::string storage;
    const auto read = readingWords(text, storage);
    if (!read) return std::nullopt;
    return plain(*read, 0);
}

std::optional<Int128> words_to_number_aviation(std::string_view text) {
    std::string storage;
    const auto read = readingWords(text, storage);
    if (!read || read->empty()) return std::nullopt;
    const auto& ws = *read;
    bool allDigits = false;
    const auto digits = digitRun(ws, allDigits);
    if (allDigits) return digits;
    if (std::any_of(ws.begin(), ws.end(), [](std::string_view w) { return scaleValue(w).has_value(); })) {
        return grammatical_words_to_number(ws);
    }
    std::vector<int64_t> groups;
    for (std::size_t i = 0; i < ws.size();) {
        if (const auto t = tensValue(ws[i])) {
            const auto o = i + 1 < ws.size() ? onesValue(ws[i + 1]) : std::nullopt;
            if (o && *o >= 1 && *o <= 9) {
                groups.push_back(*t + *o);
                i += 2;
            } else {
                groups.push_back(*t);
                ++i;
            }
        } else if (const auto o = onesValue(ws[i])) {
            groups.push_back(*o);
            ++i;
        } else {
            return grammatical_words_to_number(ws);
        }
    }
    if (groups.size() == 1) return grammatical_words_to_number(ws);
    std::string joined;
    for (const auto g : groups) joined += std::to_string(g);
    return parseDigits(joined);
}

std::optional<int64_t> two_digit_number(const std::vector<std::string_view>& ws, std::size_t& i) {
    if (i >= ws.size()) return std::nullopt;
    if (const auto teen = onesValue(ws[i]); teen && *teen >= 10) {
        ++i;
        return teen;
    }
    const auto tens = tensValue(ws[i]);
    if (!tens) return std::nullopt;
    ++i;
    if (i < ws.size()) {
        if (const auto unit = onesValue(ws[i]); unit && *unit >= 1 && *unit <= 9) {
            ++i;
            return *tens + *unit;
        }
    }
    return tens;
}

std::optional<std::string> parse_with_reading(std::string_view text, Reading reading) {
    const std::string first = lower(firstWord(text));
    if (!isNumberWord(first) && first != "minus" && first != "negative") return std::nullopt;
    const std::string_view t = trim(text);
    const std::string l = lower(t);
    if (l == "zero") return std::string(t);
    if (l == "twelve" && t.find(' ') == std::string_view::npos) {
        const std::u32string first = text::decode(t.substr(0, std::min<std::size_t>(t.size(), 4)));
        if (!first.empty() && u_isupper(static_cast<UChar32>(first.front()))) return std::string(t);
    }
    bool negative = false;
    std::string_view rest = l;
    if (rest.starts_with("minus ")) {
        negative = true;
        rest.remove_prefix(6);
    } else if (rest.starts_with("negative ")) {
        negative = true;
        rest.remove_prefix(9);
    }
    const auto value = reading(rest);
    if (!value) return std::nullopt;
    return (negative ? "-" : "") + toDecimal(*value);
}

}  // namespace textnorm::itn::en::cardinal
