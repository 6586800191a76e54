/*
 * Turns written ordinals such as "21st" into words. parse checks the two-letter suffix, reads the
 * digits before it with commas removed, and works out which suffix English uses for that value. A
 * matching suffix goes through number_to_ordinal_words, which spells the cardinal and lets
 * cardinal_to_ordinal rewrite its last word. A mismatched suffix is kept as a separate word after
 * the number.
 */
#include "TextNorm/tn/en/ordinal.hpp"

#include <array>
#include <utility>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::ordinal {
namespace {

using namespace support;

// Maps each cardinal word that can end a spelled number to its ordinal; an unlisted word such as
// "zero" takes the "th" that cardinal_to_ordinal appends, giving "zeroth".
constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kOrdinals = {{
    {"one", "first"},         {"two", "second"},          {"three", "third"},       {"four", "fourth"},
    {"five", "fifth"},        {"six", "sixth"},           {"seven", "seventh"},     {"eight", "eighth"},
    {"nine", "ninth"},        {"ten", "tenth"},           {"eleven", "eleventh"},   {"twelve", "twelfth"},
    {"thirteen", "thirteenth"}, {"fourteen", "fourteenth"}, {"fifteen", "fifteenth"}, {"sixteen", "sixteenth"},
    {"seventeen", "seventeenth"}, {"eighteen", "eighteenth"}, {"nineteen", "nineteenth"}, {"twenty", "twentieth"},
    {"thirty", "thirtieth"},  {"forty", "fortieth"},      {"fifty", "fiftieth"},    {"sixty", "sixtieth"},
    {"seventy", "seventieth"}, {"eighty", "eightieth"},   {"ninety", "ninetieth"},  {"hundred", "hundredth"},
    {"thousand", "thousandth"}, {"million", "millionth"}, {"billion", "billionth"}, {"trillion", "trillionth"},
}};

}  // namespace

std::string cardinal_to_ordinal(std::string_view words) {
    // The result is rebuilt from these parts, so white space between words becomes a single space.
    const std::vector<std::string_view> parts = support::splitWhiteSpace(words);
    if (parts.empty()) return std::string(words);
    for (const auto& [cardinal, ordinal] : kOrdinals) {
        if (parts.back() != cardinal) continue;
        std::string out;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            out += parts[i];
            out += ' ';
        }
        out += ordinal;
        return out;
    }
    return std::string(words) + "th";
}

std::string number_to_ordinal_words(int64_t n) { return cardinal_to_ordinal(number_to_words(n)); }

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() < 2) return std::nullopt;
    const std::string_view suffix = t.substr(t.size() - 2);
    if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
    const std::string digits = removeAll(t.substr(0, t.size() - 2), ',');
    const auto value = parseDigitsI64(digits);
    if (!value) return std::nullopt;
    // 11, 12 and 13 take "th" despite their last digit: 113 gives lastTwo 13 and expects "113th",
    // while 121 expects "121st".
    const int64_t lastTwo = *value % 100;
    const int64_t last = *value % 10;
    std::string_view expected = "th";
    if (!(lastTwo >= 11 && lastTwo <= 13)) {
        if (last == 1) expected = "st";
        else if (last == 2) expected = "nd";
        else if (last == 3) expected = "rd";
    }
    if (suffix == expected) return number_to_ordinal_words(*value);
    // Example: "22th" gives "twenty two th", while "121th" is read from its digits as "one two one
    // th".
    const std::string number = *value <= 99 ? number_to_words(*value) : spell_digits(digits);
    return number + " " + std::string(suffix);
}

}  // namespace textnorm::tn::en::ordinal
