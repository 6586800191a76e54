#include "TextNorm/itn/en/decimal.hpp"

#include <algorithm>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::decimal {
namespace {

std::optional<std::string> plainNumber(std::string_view words) {
    const auto v = cardinal::count_words_to_number(words);
    if (!v || !toInt64(*v)) return std::nullopt;
    return toDecimal(*v);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string end = lower(lastWord(text));
    if (!containsIgnoringCase(text, "point") && !end.ends_with("trillion") && !end.ends_with("billion") &&
        !end.ends_with("million") && !end.ends_with("thousand")) {
        return std::nullopt;
    }
    const std::string_view t = trim(text);
    const std::string l = lower(t);
    std::size_t quantity = 0;
    if (l.size() >= 8 && l.ends_with("trillion")) {
        quantity = 8;
    } else if (l.size() >= 7 && (l.ends_with("billion") || l.ends_with("million"))) {
        quantity = 7;
    } else if (l.size() >= 8 && l.ends_with("thousand")) {
        quantity = 8;
    }
    if (quantity > 0 && t.size() >= quantity) {
        const std::string_view numberWords = trim(std::string_view(l).substr(0, l.size() - quantity));
        std::string word(t.substr(t.size() - quantity));
        if (lower(word) != std::string_view(l).substr(l.size() - quantity)) word = l.substr(l.size() - quantity);
        // "two billion three million" is one number, no count of millions: a larger scale before the
        // quantity word leaves the text to the cardinal.
        const auto scale = cardinal::scaleValue(std::string_view(l).substr(l.size() - quantity));
        for (const std::string_view w : words(numberWords)) {
            const auto before = cardinal::scaleValue(w);
            if (scale && before && *before >= *scale) return std::nullopt;
        }
        // Digits said one by one ("five five five two thousand") count no thousands: a telephone
        // number or a code says them.
        const auto quantityWords = words(numberWords);
        if (quantityWords.size() >= 2 && std::all_of(quantityWords.begin(), quantityWords.end(),
                                                     [](std::string_view w) { return cardinal::single_digit_char(w); }))
            return std::nullopt;
        std::optional<std::string> number;
        if (numberWords.find(" point ") != std::string_view::npos) {
            number = parse_point_decimal(numberWords);
        } else {
            number = plainNumber(numberWords);
        }
        if (number) return *number + " " + word;
    }
    return parse_point_decimal(l);
}

std::optional<std::string> parse_point_decimal(std::string_view text) {
    bool negative = false;
    if (text.size() > 5 && text.starts_with("minus ")) {
        negative = true;
        text.remove_prefix(6);
    } else if (text.size() >= 9 && text.starts_with("negative ")) {
        negative = true;
        text.remove_prefix(9);
    }
    std::string integer;
    std::string_view fractionWords;
    if (text.size() > 5 && text.starts_with("point ")) {
        fractionWords = text.substr(6);
    } else {
        const std::size_t at = text.find(" point ");
        if (at == std::string_view::npos) return std::nullopt;
        const std::string_view integerWords = text.substr(0, at);
        fractionWords = text.substr(at + 7);
        if (!integerWords.empty()) {
            auto v = plainNumber(integerWords);
            if (!v) return std::nullopt;
            integer = std::move(*v);
        }
    }
    const auto ws = words(fractionWords);
    std::string digits;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        if (const auto d = cardinal::single_digit_char(ws[i])) {
            digits += *d;
            continue;
        }
        // A tens word and a following ones word are one two-digit number: "point twenty five" is .25.
        const auto tens = cardinal::tensValue(ws[i]);
        const auto ones = tens && i + 1 < ws.size() ? cardinal::onesValue(ws[i + 1]) : std::nullopt;
        if (ones && *ones >= 1 && *ones <= 9) {
            digits += std::to_string(*tens + *ones);
            ++i;
            continue;
        }
        auto v = plainNumber(ws[i]);
        if (!v) return std::nullopt;
        digits += *v;
    }
    if (digits.empty()) return std::nullopt;
    return (negative ? "-" : "") + integer + "." + digits;
}

}  // namespace textnorm::itn::en::decimal
