#include "TextNorm/itn/en/decimal.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/telephone.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::decimal {
namespace {

std::optional<std::string> plainNumber(std::string_view words) {
    const auto v = cardinal::count_words_to_number(words);
    if (!v || !toInt64(*v)) return std::nullopt;
    return toDecimal(*v);
}

// The digits after "point": digit words one by one, a tens word with its unit as one two-digit number
// ("point twenty five" .25), any other number word as its own digits ("point twelve" .12).
std::optional<std::string> fractionDigits(std::string_view fractionWords) {
    const auto ws = words(fractionWords);
    std::string digits;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        if (const auto d = cardinal::single_digit_char(ws[i])) {
            digits += *d;
            continue;
        }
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
    return digits;
}

// A number of several parts said with "point" is read as with "dot": a version or an address ("two point
// three point one" 2.3.1, "one ninety two point one sixty eight point zero point one" 192.168.0.1). A
// decimal has one point.
std::optional<std::string> multiPart(std::string_view l) {
    const std::size_t point = l.find(" point ");
    if (point == std::string_view::npos || l.find(" point ", point + 1) == std::string_view::npos)
        return std::nullopt;
    const auto ws = words(l);
    std::string dotted;
    for (const std::string_view w : ws) {
        if (w != "point" && (w == "a" || w == "and" || !cardinal::isNumberWord(w))) return std::nullopt;
        if (!dotted.empty()) dotted += ' ';
        dotted += w == "point" ? "dot" : w;
    }
    return telephone::parse_dotted(dotted);
}

}  // namespace

std::optional<std::string> parse_mixed_number(std::string_view text) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> PARTS = {
        {{" and a half", ".5"}, {" and a quarter", ".25"}, {" and three quarters", ".75"}}};
    for (const auto& [part, digits] : PARTS) {
        if (!text.ends_with(part)) continue;
        const auto whole = plainNumber(text.substr(0, text.size() - part.size()));
        if (!whole || whole->front() == '-') return std::nullopt;
        return *whole + std::string(digits);
    }
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string end = lower(lastWord(text));
    if (!containsIgnoringCase(text, "point") && !end.ends_with("trillion") && !end.ends_with("billion") &&
        !end.ends_with("million") && !end.ends_with("thousand") && end != "half" && end != "quarter" &&
        end != "quarters") {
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
        if (lower(word) != std::string_view(l).substr(l.size() - quantity))
            word = l.substr(l.size() - quantity);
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
        if (quantityWords.size() >= 2 &&
            std::all_of(quantityWords.begin(), quantityWords.end(),
                        [](std::string_view w) { return cardinal::single_digit_char(w); }))
            return std::nullopt;
        std::optional<std::string> number;
        if (numberWords.find(" point ") != std::string_view::npos) {
            number = parse_point_decimal(numberWords);
        } else if (!(number = parse_mixed_number(numberWords))) {
            number = plainNumber(numberWords);
        }
        if (number) return *number + " " + word;
    }
    if (auto parts = multiPart(l)) return parts;
    if (auto mixed = parse_mixed_number(l)) return mixed;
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
    const auto digits = fractionDigits(fractionWords);
    if (!digits) return std::nullopt;
    return (negative ? "-" : "") + integer + "." + *digits;
}

}  // namespace textnorm::itn::en::decimal
