/*
 * Reads decimals and scaled numbers. A trailing scale word such as "million", or a single scale
 * letter after a space such as "3 K", is split off first. A number with a point is read as its
 * whole part in words, "point", then the fraction digit by digit. A number without a point is read
 * only when a scale was found, and the scale is appended as written.
 */
#include "TextNorm/tn/en/decimal.hpp"

#include <array>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::decimal {
namespace {

using namespace support;

constexpr std::array<std::string_view, 6> kScaleWords = {"thousand", "million",     "billion",
                                                         "trillion", "quadrillion", "quintillion"};
constexpr std::string_view kScaleLetters = "KMBGT";


}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view number = t;
    std::string_view scale;
    for (const std::string_view word : kScaleWords) {
        // Scale words match at the very end with no space needed, so "5million" splits too; a word
        // with nothing before it is not treated as a scale.
        if (!endsWith(t, word)) continue;
        const std::string_view before = trimEnd(t.substr(0, t.size() - word.size()));
        if (before.empty()) continue;
        number = before;
        scale = word;
        break;
    }
    if (scale.empty() && t.size() >= 2 && t[t.size() - 2] == ' ' && kScaleLetters.find(t.back()) != std::string_view::npos) {
        const std::string_view before = trimEnd(t.substr(0, t.size() - 2));
        if (!before.empty()) {
            number = before;
            scale = t.substr(t.size() - 1);
        }
    }

    std::string out;
    const std::size_t point = number.find('.');
    if (point != std::string_view::npos) {
        std::string_view whole = number.substr(0, point);
        const std::string_view fraction = number.substr(point + 1);
        bool negative = false;
        // point != 0 keeps front() off an empty whole part; "-.5" still counts as negative and
        // reads "minus point" followed by the fraction's digits.
        if (point != 0 && whole.front() == '-') {
            negative = true;
            whole.remove_prefix(1);
        }
        if ((!whole.empty() && !allDigits(whole)) || !allDigits(fraction)) return std::nullopt;
        out = negative ? "minus " : "";
        if (whole.empty()) {
            // With no whole part, ".25" reads "point" and then the fraction's digits.
            out += "point " + spell_digits(fraction);
        } else {
            const auto value = parseDigitsI64(whole);
            if (!value) return std::nullopt;
            out += number_to_words(*value) + " point " + spell_digits(fraction);
        }
    } else {
        if (scale.empty()) return std::nullopt;  // plain integers belong to the cardinal class
        bool negative = false;
        if (!number.empty() && number.front() == '-') {
            negative = true;
            number.remove_prefix(1);
        }
        const auto value = parseDigitsI64(number);
        if (!value) return std::nullopt;
        out = (negative ? "minus " : "") + number_to_words(*value);
    }
    if (!scale.empty()) out += " " + std::string(scale);
    return out;
}

}  // namespace textnorm::tn::en::decimal
