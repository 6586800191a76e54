#include "TextNorm/tn/en/roman.hpp"

#include <array>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/ordinal.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::roman {
namespace {

using namespace support;

constexpr std::array<std::string_view, 6> kHeadings = {"part", "class", "chapter", "article", "section", "paragraph"};

int digitValue(char c) {
    switch (toUpper(c)) {
        case 'I': return 1;
        case 'V': return 5;
        case 'X': return 10;
        case 'L': return 50;
        case 'C': return 100;
        case 'D': return 500;
        case 'M': return 1000;
        default: return 0;
    }
}

// The numeral as it is normally written for its value (below 100), upper case.
std::string canonicalBelowHundred(int64_t value) {
    static constexpr std::array<std::string_view, 10> tens = {"", "X", "XX", "XXX", "XL", "L", "LX", "LXX", "LXXX", "XC"};
    static constexpr std::array<std::string_view, 10> ones = {"", "I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX"};
    if (value <= 0 || value >= 100) return "";
    return std::string(tens[static_cast<std::size_t>(value / 10)]) + std::string(ones[static_cast<std::size_t>(value % 10)]);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    const std::size_t space = t.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view word = t.substr(0, space);
    const std::string_view numeral = trim(t.substr(space + 1));
    if (numeral.empty()) return std::nullopt;
    int64_t value = 0;
    int largest = 0;
    for (auto it = numeral.rbegin(); it != numeral.rend(); ++it) {
        const int digit = digitValue(*it);
        if (digit == 0) return std::nullopt;
        if (digit < largest) {
            value -= digit;
        } else {
            value += digit;
            largest = digit;
        }
    }
    const std::string lowered = lower(word);
    for (const std::string_view heading : kHeadings) {
        if (lowered == heading) return std::string(word) + " " + number_to_words(value);
    }
    if (numeral.size() < 2 || word.size() < 2 || !isUpper(word.front())) return std::nullopt;
    for (const char c : word.substr(1))
        if (!isLower(c)) return std::nullopt;
    // After a name, only a numeral written the usual way for a number below a hundred, in one case,
    // reads as one: "Washington DC", "Send CV" and "President Xi" are letters or names, "Volume XIV",
    // "Louis XIV" and "Volume viii" are numbers.
    if (upper(numeral) != canonicalBelowHundred(value)) return std::nullopt;
    if (numeral != upper(numeral) && numeral != lower(numeral)) return std::nullopt;
    return std::string(word) + " " + ordinal::number_to_ordinal_words(value);
}

}  // namespace textnorm::tn::en::roman
