/*
 * Turns spoken ordinals into digits with a suffix. The last word must be an ordinal of the ones,
 * tens or scales, and the table it comes from gives its value. Any words before it are read as a
 * cardinal prefix. For a scale ordinal, the prefix is either multiplied by the scale or reread
 * whole with the scale word. Otherwise, the value is added to a prefix that must end in enough
 * zeros. The result is then given its suffix.
 */
#include "TextNorm/itn/en/ordinal.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::ordinal {
namespace {

// The index of each word is its value, from 0 to 19.
constexpr std::array<std::string_view, 20> ORDINAL_ONES = {
    "zeroth", "first",    "second",  "third",      "fourth",     "fifth",     "sixth",
    "seventh", "eighth",  "ninth",   "tenth",      "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
// The word at index i stands for 20 + 10 * i.
constexpr std::array<std::string_view, 8> ORDINAL_TENS = {"twentieth", "thirtieth",  "fortieth",  "fiftieth",
                                                          "sixtieth",  "seventieth", "eightieth", "ninetieth"};
// Each with the cardinal word of the same scale.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> ORDINAL_SCALES = {{
    {"hundredth", "hundred"},
    {"thousandth", "thousand"},
    {"millionth", "million"},
    {"billionth", "billion"},
}};
// Matches ORDINAL_SCALES index by index.
constexpr std::array<int64_t, 4> SCALE_VALUES = {100, 1000, 1000000, 1000000000};

std::string suffix(int64_t n) {
    const int64_t hundreds = n % 100;
    // Endings 11, 12 and 13 take "th" whatever the last digit, so 112 is "112th" while 122 is
    // "122nd".
    if (hundreds == 11 || hundreds == 12 || hundreds == 13) return "th";
    switch (n % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    // A cheap test on the last word rejects most text before the whole text is lowered and split.
    const std::string end = lower(lastWord(text));
    const auto isOrdinalWord = [&](std::string_view w) { return w == end; };
    if (std::none_of(ORDINAL_ONES.begin(), ORDINAL_ONES.end(), isOrdinalWord) &&
        std::none_of(ORDINAL_TENS.begin(), ORDINAL_TENS.end(), isOrdinalWord) &&
        std::none_of(ORDINAL_SCALES.begin(), ORDINAL_SCALES.end(), [&](const auto& s) { return s.first == end; })) {
        return std::nullopt;
    }
    const std::string l = lower(text);
    const auto ws = words(l);
    if (ws.empty()) return std::nullopt;
    const std::string_view last = ws.back();

    std::optional<int64_t> u;
    std::optional<std::size_t> scale;
    for (std::size_t i = 0; i < ORDINAL_ONES.size() && !u; ++i) {
        if (last == ORDINAL_ONES[i]) u = static_cast<int64_t>(i);
    }
    for (std::size_t i = 0; i < ORDINAL_TENS.size() && !u; ++i) {
        if (last == ORDINAL_TENS[i]) u = static_cast<int64_t>(20 + 10 * i);
    }
    for (std::size_t i = 0; i < ORDINAL_SCALES.size() && !u; ++i) {
        if (last == ORDINAL_SCALES[i].first) {
            u = SCALE_VALUES[i];
            scale = i;
        }
    }
    if (!u) return std::nullopt;

    int64_t n = *u;
    if (ws.size() > 1) {
        // "one hundred and second": the "and" belongs to the whole number, not to its prefix.
        std::size_t prefixEnd = ws.size() - 1;
        // An "and" is dropped only when a word comes before it.
        if (prefixEnd >= 2 && ws[prefixEnd - 1] == "and") --prefixEnd;
        const std::string prefix = join(ws, 0, prefixEnd);
        const auto v128 = cardinal::words_to_number(prefix);
        if (!v128) return std::nullopt;
        const auto v = toInt64(*v128);
        if (!v) return std::nullopt;
        if (scale) {
            // A prefix that holds a scale word of its own ("one thousand one hundredth") is one number
            // with the final scale: read it whole rather than multiplying the prefix by the scale.
            const bool prefixHasScale = std::any_of(ws.begin(), ws.begin() + static_cast<std::ptrdiff_t>(prefixEnd), [](std::string_view w) {
                return cardinal::scaleValue(w).has_value();
            });
            std::optional<Int128> value;
            if (prefixHasScale) {
                value = cardinal::words_to_number(prefix + " " + std::string(ORDINAL_SCALES[*scale].second));
            } else {
                // "five hundredth" gives 5 * 100 = 500, written "500th".
                value = multiply(*v, *u);
            }
            if (!value) return std::nullopt;
            const auto narrowed = toInt64(*value);
            if (!narrowed) return std::nullopt;
            n = *narrowed;
        } else {
            // "twenty first" needs a prefix that is a multiple of 10, and 20 + 1 = 21. A teen or
            // tens ordinal needs a multiple of 100, so "one hundred twentieth" is 120 but "twenty
            // twentieth" is nothing.
            const int64_t m = *u < 10 ? 10 : 100;
            if (*v % m != 0) return std::nullopt;
            const auto sum = add(*v, *u);
            if (!sum || !toInt64(*sum)) return std::nullopt;
            n = static_cast<int64_t>(*sum);
        }
    }
    return toDecimal(n) + suffix(n);
}

}  // namespace textnorm::itn::en::ordinal
