/*
 * Reads an amount of money that starts with a currency sign, such as "$5", "£1.01", "$2.5
 * million", "$5k" or "$20/hr", in words. parse first tries a rate after a slash. Otherwise it
 * takes the first sign in kCurrencies that starts the text and reads the rest. An amount ending in
 * a scale word or letter goes to scaleAmount, and any other goes to parse_dollars_cents, which
 * splits main and minor units.
 */
#include "TextNorm/tn/en/money.hpp"

#include <array>
#include <utility>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::money {
namespace {

using namespace support;

struct Currency {
    std::string_view sign;
    std::string_view singular;
    std::string_view plural;
    std::string_view minorSingular;
    std::string_view minorPlural;
};

// "US$" before "$", so that the longer sign wins.
constexpr std::array<Currency, 6> kCurrencies = {{
    {"US$", "us dollar", "us dollars", "cent", "cents"},
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "penny", "pence"},
    {"\u00A5", "yen", "yen", "sen", "sen"},
    {"\u20A9", "won", "won", "jeon", "jeon"},
}};

constexpr std::array<std::string_view, 4> kScaleWords = {"trillion", "billion", "million", "thousand"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRateUnits = {{
    {"d", "day"}, {"mo", "month"}, {"yr", "year"}, {"wk", "week"}, {"hr", "hour"}, {"sec", "second"}, {"min", "minute"},
}};

// Either case works, so "$5k" and "$5K" both mean five thousand.
std::optional<std::string_view> scaleLetterWord(char c) {
    switch (toLower(c)) {
        case 'b': return "billion";
        case 'k': return "thousand";
        case 'm': return "million";
        case 't': return "trillion";
        default: return std::nullopt;
    }
}

bool amountCharacters(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!isDigit(c) && c != ',' && c != '.') return false;
    return true;
}


// A scaled amount is always plural and read without "and". "$2.5m" gives the words for 2, "point",
// the spelled digit 5, then "million dollars".
std::optional<std::string> scaleAmount(std::string_view n, std::string_view scale, const Currency& currency) {
    const std::string tail = " " + std::string(scale) + " " + std::string(currency.plural);
    const std::size_t point = n.find('.');
    if (point != std::string_view::npos) {
        const auto whole = parseDigitsI64(n.substr(0, point));
        if (!whole) return std::nullopt;
        return number_to_words(*whole) + " point " + spell_digits(n.substr(point + 1)) + tail;
    }
    const auto whole = parseDigitsI64(removeAll(n, ','));
    if (!whole) return std::nullopt;
    return number_to_words(*whole) + tail;
}

// Expects text that passed amountCharacters. Without a point, only exactly 1 takes the singular:
// "$1" ends in "dollar", but "$1,000" ends in "dollars".
std::optional<std::string> parse_dollars_cents(std::string_view a, const Currency& currency) {
    // "$." is a sign and a full stop, not zero dollars.
    if (a.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
    const std::size_t point = a.find('.');
    if (point == std::string_view::npos) {
        const auto value = parseDigitsI64(removeAll(a, ','));
        if (!value) return std::nullopt;
        return amount_words(*value) + " " + std::string(*value == 1 ? currency.singular : currency.plural);
    }
    const std::string whole = removeAll(a.substr(0, point), ',');
    const std::string_view fraction = a.substr(point + 1);
    std::string_view significant = fraction;
    while (!significant.empty() && significant.back() == '0') significant.remove_suffix(1);
    // Three or more significant digits read as a decimal that spells every fraction digit,
    // trailing zeros included. With no whole part, as in "$.125", the reading starts at "point".
    if (significant.size() >= 3) {
        const std::string tail = " point " + spell_digits(fraction) + " " + std::string(currency.plural);
        if (whole.empty()) return tail.substr(1);
        const auto value = parseDigitsI64(whole);
        if (!value) return std::nullopt;
        return amount_words(*value) + tail;
    }
    int64_t units = 0;
    if (!whole.empty()) {
        const auto value = parseDigitsI64(whole);
        if (!value) return std::nullopt;
        units = *value;
    }
    int64_t minor = 0;
    if (!significant.empty()) {
        if (!allDigits(significant)) return std::nullopt;
        // One digit is tenths, so "$2.5" and "$2.50" give 50 minor units; two digits give their
        // value, so "$2.05" gives 5.
        minor = significant.size() == 1 ? (significant[0] - '0') * 10 : (significant[0] - '0') * 10 + (significant[1] - '0');
    }
    // A part that is zero is left out, so "$2.00" names only dollars and "$0.50" only cents.
    if (units == 0 && minor == 0) return "zero " + std::string(currency.plural);
    std::string out;
    if (units != 0) {
        out = units == 1 ? number_to_words_and(1) + " " + std::string(currency.singular)
                         : amount_words(units) + " " + std::string(currency.plural);
    }
    if (minor != 0) {
        if (!out.empty()) out += ' ';
        out += minor == 1 ? number_to_words_and(1) + " " + std::string(currency.minorSingular)
                          : amount_words(minor) + " " + std::string(currency.minorPlural);
    }
    return out;
}

}  // namespace

// Amounts from 1000 up split into a round part and the last three digits r. 1005 gives the words
// for 1000, "and", five; 1250 gives the words for 1000, then the "and" reading of 250. Zero and
// negatives skip "and".
std::string amount_words(int64_t n) {
    if (n < 1) return number_to_words(n);
    if (n <= 999) return number_to_words_and(static_cast<unsigned __int128>(n));
    const int64_t r = n % 1000;
    std::string out = number_to_words(n - r);
    if (r >= 100) out += " " + number_to_words_and(static_cast<unsigned __int128>(r));
    else if (r >= 1) out += " and " + number_to_words(r);
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    // When the rate unit matches but the left side fails, parsing goes on with the whole text, and
    // the slash left in the amount then fails amountCharacters.
    if (const std::size_t slash = t.find('/'); slash != std::string_view::npos) {
        const std::string_view unit = trim(t.substr(slash + 1));
        for (const auto& [key, word] : kRateUnits) {
            if (unit != key) continue;
            // The left side holds no "/" of its own once cut at the first one, so this recursion is one deep.
            if (auto said = parse(trim(t.substr(0, slash)))) return *said + " per " + std::string(word);
            break;
        }
    }
    const Currency* currency = nullptr;
    for (const Currency& c : kCurrencies) {
        if (startsWith(t, c.sign)) {
            currency = &c;
            break;
        }
    }
    if (currency == nullptr) return std::nullopt;
    const std::string_view a = trim(t.substr(currency->sign.size()));
    if (a.empty()) return std::nullopt;
    // A scale word may follow the number with or without a space ("$5 million", "$5million").
    for (const std::string_view word : kScaleWords) {
        if (!endsWith(a, word)) continue;
        const std::string_view n = trimEnd(a.substr(0, a.size() - word.size()));
        if (amountCharacters(n)) return scaleAmount(n, word, *currency);
    }
    if (const auto word = scaleLetterWord(a.back())) {
        const std::string_view n = trimEnd(a.substr(0, a.size() - 1));
        if (amountCharacters(n)) return scaleAmount(n, *word, *currency);
    }
    if (!amountCharacters(a)) return std::nullopt;
    return parse_dollars_cents(a, *currency);
}

}  // namespace textnorm::tn::en::money
