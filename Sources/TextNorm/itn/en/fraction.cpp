/*
 * Reads a spoken fraction such as "three quarters" into numerator/denominator digits. The last
 * word names the denominator, from the table or as half or quarter, and every word before it is
 * read by the cardinal reader as the numerator. A singular denominator takes only a numerator of
 * one, a plural one any positive numerator, and hundredth and larger count only in the plural. The
 * last word is checked before the whole text is lowered and read.
 */
#include "TextNorm/itn/en/fraction.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::fraction {
namespace {

// One denominator word in its singular form; with pluralOnly set, only the plural is read ("two
// hundredths" is 2/100, "one hundredth" is declined).
struct Denominator {
    std::string_view word;
    int64_t value;
    bool pluralOnly;
};

constexpr std::array<Denominator, 29> DENOMINATORS = {{
    {"third", 3, false},        {"fourth", 4, false},      {"fifth", 5, false},
    {"sixth", 6, false},        {"seventh", 7, false},     {"eighth", 8, false},
    {"ninth", 9, false},        {"tenth", 10, false},      {"eleventh", 11, false},
    {"twelfth", 12, false},     {"thirteenth", 13, false}, {"fourteenth", 14, false},
    {"fifteenth", 15, false},   {"sixteenth", 16, false},  {"seventeenth", 17, false},
    {"eighteenth", 18, false},  {"nineteenth", 19, false}, {"twentieth", 20, false},
    {"thirtieth", 30, false},   {"fortieth", 40, false},   {"fiftieth", 50, false},
    {"sixtieth", 60, false},    {"seventieth", 70, false}, {"eightieth", 80, false},
    {"ninetieth", 90, false},   {"hundredth", 100, true},  {"thousandth", 1000, true},
    {"millionth", 1000000, true},   {"billionth", 1000000000, true},
}};

// Screens the last word only: half, halves, quarter, quarters, or a table word with one trailing s
// dropped; parse decides singular or plural itself.
bool denominatorWord(std::string_view w) {
    if (w == "half" || w == "halves" || w == "quarter" || w == "quarters") return true;
    const std::string_view stem = w.ends_with('s') ? w.substr(0, w.size() - 1) : w;
    return std::any_of(DENOMINATORS.begin(), DENOMINATORS.end(), [&](const Denominator& d) { return d.word == stem; });
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    if (!denominatorWord(lower(lastWord(text)))) return std::nullopt;
    const std::string l = lower(text);
    const auto ws = words(l);
    if (ws.size() < 2) return std::nullopt;
    const std::string_view last = ws.back();
    int64_t denominator = 0;
    bool plural = false;
    if (last == "half") {
        denominator = 2;
    } else if (last == "halves") {
        denominator = 2;
        plural = true;
    } else if (last == "quarter") {
        denominator = 4;
    } else if (last == "quarters") {
        denominator = 4;
        plural = true;
    } else {
        // For table words a trailing s marks the plural: "thirds" finds "third".
        plural = last.ends_with('s');
        const std::string_view stem = plural ? last.substr(0, last.size() - 1) : last;
        for (const auto& d : DENOMINATORS) {
            // A singular pluralOnly word leaves denominator at 0, which is declined below.
            if (stem == d.word && (plural || !d.pluralOnly)) denominator = d.value;
        }
        if (denominator == 0) return std::nullopt;
    }
    const auto numerator = cardinal::words_to_number(join(ws, 0, ws.size() - 1));
    if (!numerator || *numerator < 1 || !toInt64(*numerator)) return std::nullopt;
    // A singular denominator takes only one: "one third" is 1/3, "two third" is declined.
    if (!plural && *numerator != 1) return std::nullopt;
    return toDecimal(*numerator) + "/" + std::to_string(denominator);
}

}  // namespace textnorm::itn::en::fraction
