/*
 * Turns a spoken amount of money into its written form. parse first requires the last word to be a
 * currency word, or a number word when "dollars" occurs earlier. It then tries one reading after
 * another on the trimmed, lower-cased text: large won, yen and yuan amounts with a scale word,
 * dollars with a scale word, "point" decimals, dollars joined to cents, whole dollars, and cents
 * alone. The first reading that yields a value is returned. The helpers share the private amount
 * and cents functions and the tables of scale words, currencies and connectors.
 */
#include "TextNorm/itn/en/money.hpp"

#include <array>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/decimal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::money {
namespace {

constexpr std::array<std::string_view, 3> SCALE_WORDS = {"trillion", "billion", "million"};

struct Currency {
    std::string_view word;
    std::string_view sign;  // written before the amount; yuan is written after it
};
// Yuan has an empty sign because largeAmount writes "yuan" after the number instead of a sign
// before it.
constexpr std::array<Currency, 3> LARGE_CURRENCIES = {{{"won", "₩"}, {"yen", "¥"}, {"yuan", ""}}};

// These are tried in order, so " united states dollars and " must come before " dollars and ". It
// contains that connector, and matching the shorter one first would leave "five united states" as
// the dollar words. The last entry, with no "and", is the bare form "five dollars twenty".
constexpr std::array<std::string_view, 4> CONNECTORS = {" united states dollars and ", " dollar and ",
                                                        " dollars and ", " dollars "};

// Nothing when the words are no cardinal or the value does not fit in 64 bits.
std::optional<int64_t> amount(std::string_view words) {
    const auto v = cardinal::count_words_to_number(words);
    if (!v) return std::nullopt;
    return toInt64(*v);
}

// Pads to two digits, so 5 becomes "05" and 42 stays "42". Every caller passes a value from 0 to
// 99.
std::string cents(int64_t value) {
    std::string digits = std::to_string(value);
    return digits.size() < 2 ? "0" + digits : digits;
}

// Splits at every occurrence of `separator`.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    // Each match is cut off before the next search. "one point two point three" gives three
    // pieces, and text without the separator gives one piece, the whole text.
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    pieces.push_back(text);
    return pieces;
}

// "<integer> point <digits>" with exactly one "point".
std::optional<std::string> pointAmount(std::string_view numberWords) {
    const auto pieces = splitAll(numberWords, " point ");
    // More than one "point" is not one decimal amount, so it is rejected here and the caller reads
    // nothing.
    if (pieces.size() != 2) return std::nullopt;
    const auto whole = amount(pieces[0]);
    const auto digits = parse_decimal_digits(pieces[1]);
    if (!whole || !digits) return std::nullopt;
    return std::to_string(*whole) + "." + *digits;
}

// Won and yen keep a whole number and their sign, so "five billion won" is "₩5 billion". Yuan may
// also take a decimal, so "two point five million yuan" is "2.5 million yuan". When an ending
// matches but its number does not read, nothing is returned without trying the other endings.
std::optional<std::string> largeAmount(std::string_view l) {
    for (const auto& currency : LARGE_CURRENCIES) {
        for (const auto scale : SCALE_WORDS) {
            const std::string ending = " " + std::string(scale) + " " + std::string(currency.word);
            if (!l.ends_with(ending)) continue;
            const std::string_view numberWords = l.substr(0, l.size() - ending.size());
            if (currency.word != "yuan") {
                const auto v = amount(numberWords);
                if (!v) return std::nullopt;
                return std::string(currency.sign) + std::to_string(*v) + " " + std::string(scale);
            }
            std::optional<std::string> number;
            if (numberWords.find(" point ") != std::string_view::npos &&
                splitAll(numberWords, " point ").size() == 2) {
                number = pointAmount(numberWords);
            } else if (const auto v = amount(numberWords)) {
                number = std::to_string(*v);
            }
            if (!number) return std::nullopt;
            return *number + " " + std::string(scale) + " yuan";
        }
    }
    return std::nullopt;
}

std::optional<std::string> scaledDollars(std::string_view l, std::string_view t) {
    for (const auto scale : SCALE_WORDS) {
        const std::string ending = " " + std::string(scale) + " dollars";
        if (!l.ends_with(ending)) continue;
        const std::string_view numberWords = l.substr(0, l.size() - ending.size());
        // The scale word as the speaker's text wrote it, when that text lines up with its lower case.
        std::string written(scale);
        // In "Five Million dollars" (20 bytes) the ending " million dollars" has 16 bytes, so the
        // scale word starts at 20 - 16 + 1 = 5. That gives "Million" and "$5 Million". When
        // lower-casing changed the length, the offsets would not line up, so the lower-case word
        // is kept.
        if (t.size() == l.size()) written = t.substr(l.size() - ending.size() + 1, scale.size());
        if (numberWords.find(" point ") != std::string_view::npos) {
            const auto number = pointAmount(numberWords);
            if (!number) return std::nullopt;
            return "$" + *number + " " + written;
        }
        // A mixed number is tried before a plain cardinal, so a fraction is not lost.
        if (auto mixed = decimal::parse_mixed_number(numberWords)) return "$" + *mixed + " " + written;
        const auto v = amount(numberWords);
        if (!v) return std::nullopt;
        return "$" + std::to_string(*v) + " " + written;
    }
    return std::nullopt;
}

std::optional<std::string> dollarsAndCents(std::string_view l) {
    // Only the first connector found in the text is used. A match whose numbers do not read
    // returns nothing instead of trying a later connector.
    for (std::size_t c = 0; c < CONNECTORS.size(); ++c) {
        const std::size_t at = l.find(CONNECTORS[c]);
        if (at == std::string_view::npos) continue;
        const std::string_view dollarWords = l.substr(0, at);
        const std::string_view rest = l.substr(at + CONNECTORS[c].size());
        std::optional<int64_t> dollars;
        std::optional<int64_t> centsValue;
        // The three "and" connectors need a cent word after the amount: "one dollar and five
        // cents" is "$1.05".
        if (c < 3) {
            const bool plural = rest.size() >= 6 && rest.ends_with(" cents");
            const bool singular = rest.size() >= 5 && rest.ends_with(" cent");
            if (!plural && !singular) continue;
            const std::string_view centWords = stripTrailing(stripTrailing(rest, " cents"), " cent");
            dollars = amount(dollarWords);
            centsValue = amount(centWords);
        } else if (rest.size() > 5 && rest.ends_with(" cents")) {
            dollars = amount(dollarWords);
            centsValue = amount(stripTrailing(rest, " cents"));
        } else {
            dollars = amount(dollarWords);
            centsValue = amount(rest);
            // With no cent word, a zero after "dollars" is not read as cents.
            if (centsValue && (*centsValue < 1 || *centsValue > 99)) return std::nullopt;
        }
        // A hundred cents or more is no cents part of a dollar amount.
        if (!dollars || !centsValue || *centsValue < 0 || *centsValue > 99) return std::nullopt;
        return "$" + std::to_string(*dollars) + "." + cents(*centsValue);
    }
    return std::nullopt;
}

// A price said in two parts, dollars from twenty up and then cents: "ninety nine ninety nine" $99.99,
// "forty nine oh five" $49.05. Two round tens a little apart ("twenty thirty") are a range of two amounts.
std::optional<std::string> twoPartPrice(std::string_view dollarWords) {
    // The first word must be a tens word. two_digit_number reads from i and moves i past the words
    // it used.
    const auto ws = words(dollarWords);
    std::size_t i = 0;
    if (ws.empty() || !cardinal::tensValue(ws[0])) return std::nullopt;
    const auto whole = cardinal::two_digit_number(ws, i);
    std::optional<int64_t> centsValue;
    // "forty nine oh five": after 49 the words "oh five" give 5 cents, written "05".
    if (i + 2 == ws.size() && (ws[i] == "oh" || ws[i] == "o")) {
        const auto unit = cardinal::onesValue(ws[i + 1]);
        if (unit && *unit >= 1 && *unit <= 9) centsValue = unit;
        i = ws.size();
    } else {
        centsValue = cardinal::two_digit_number(ws, i);
    }
    // Every word must be used, so a longer tail makes this no price.
    if (!whole || !centsValue || i != ws.size()) return std::nullopt;
    // "twenty thirty dollars" gives whole 20 and cents 30, ten apart, so it is read as no price.
    // "twenty fifty" is 30 apart and gives "$20.50". A whole such as 99, which is not a round ten,
    // is never read as a range.
    if (*whole % 10 == 0 && *centsValue > *whole && *centsValue - *whole <= 10) return std::nullopt;
    return "$" + std::to_string(*whole) + "." + cents(*centsValue);
}

}  // namespace

std::optional<int64_t> parse_money_number(std::string_view text) {
    const auto ws = words(text);
    if (ws.size() >= 2 && ws.back() == "hundred") {
        // Only a number below a hundred is said before "hundred" ("twenty five hundred"); a longer
        // amount ("one thousand two hundred") is read as a whole below.
        const auto v = amount(join(ws, 0, ws.size() - 1));
        // "twenty five hundred" gives 25 * 100 = 2500.
        if (v && *v >= 1 && *v <= 99) return *v * 100;
    }
    if (ws.size() >= 2) {
        // "five fifty" is a nonzero digit word followed by 10 to 99, so it gives 500 + 50 = 550.
        // Other words after the digit fall through to a plain cardinal.
        if (const auto d = cardinal::single_digit_char(ws[0]); d && *d != '0') {
            const auto v = amount(join(ws, 1));
            if (v && *v >= 10 && *v <= 99) return (*d - '0') * 100 + *v;
        }
    }
    return amount(text);
}

std::optional<std::string> parse_decimal_digits(std::string_view text) {
    std::string digits;
    // "one four" gives "14". Any word that is not one digit makes the whole text nothing.
    for (const auto w : words(text)) {
        const auto d = cardinal::single_digit_char(w);
        if (!d) return std::nullopt;
        digits += *d;
    }
    return digits;
}

std::optional<std::string> parse(std::string_view text) {
    // Every reading ends in a currency word, or in the number of cents after "dollars".
    const std::string end = lower(lastWord(text));
    // A number word at the end passes only with "dollars" earlier, which is the form "five dollars
    // twenty".
    if (end != "dollar" && end != "dollars" && end != "cent" && end != "cents" && end != "won" &&
        end != "yen" && end != "yuan" &&
        !(cardinal::isNumberWord(end) && containsIgnoringCase(text, "dollars"))) {
        return std::nullopt;
    }
    const std::string_view t = trim(text);
    const std::string lowered = lower(t);
    const std::string_view l = lowered;
    // "one dollars" is rejected outright.
    if (l == "one dollars") return std::nullopt;
    if (auto large = largeAmount(l)) return large;
    if (auto scaled = scaledDollars(l, t)) return scaled;

    // "three point five dollars" gives "$3.5". Cut 8 bytes for " dollars".
    if (l.ends_with(" dollars") && l.find(" point ") != std::string_view::npos) {
        const std::string_view number = l.substr(0, l.size() - 8);
        const std::size_t at = number.find(" point ");
        if (at != std::string_view::npos) {
            const std::string_view integerWords = number.substr(0, at);
            const auto digits = parse_decimal_digits(number.substr(at + 7));
            std::optional<int64_t> whole;
            if (!integerWords.empty()) whole = amount(integerWords);
            if (digits && (integerWords.empty() || whole)) {
                return "$" + (whole ? std::to_string(*whole) : std::string()) + "." + *digits;
            }
        }
    }
    // "point five dollars" has 18 bytes, and substr(6, 18 - 14) is "five", giving "$.5". The 14 is
    // "point " plus " dollars".
    if (l.size() >= 14 && l.starts_with("point ") && l.ends_with(" dollars")) {
        if (const auto digits = parse_decimal_digits(l.substr(6, l.size() - 14))) return "$." + *digits;
    }
    if (auto both = dollarsAndCents(l)) return both;

    if (l == "one dollar") return "$1";
    std::string_view dollarWords;
    bool whole = false;
    // " dollar" does not match a text ending in "dollars", so the two branches never overlap.
    if (l.ends_with(" dollar")) {
        dollarWords = stripTrailing(l, " dollar");
        whole = true;
    } else if (l.ends_with(" dollars")) {
        dollarWords = stripTrailing(l, " dollars");
        whole = true;
    }
    if (whole) {
        if (auto price = twoPartPrice(dollarWords)) return price;
        // "two and a half dollars" is $2.50.
        if (auto mixed = decimal::parse_mixed_number(dollarWords)) {
            // A single decimal digit gets a zero, so "2.5" becomes "2.50".
            if (mixed->size() - mixed->find('.') == 2) *mixed += '0';
            return "$" + *mixed;
        }
        if (const auto v = parse_money_number(dollarWords)) return "$" + std::to_string(*v);
    }

    if (l == "one cent") return "$0.01";
    if (l.ends_with(" cents")) {
        const auto v = amount(l.substr(0, l.size() - 6));
        // The cents amount has to be a number, and a negative value is rejected.
        if (!v || *v < 0) return std::nullopt;
        // A hundred cents or more is a dollar amount: "one hundred fifty cents" is $1.50.
        return "$" + std::to_string(*v / 100) + "." + cents(*v % 100);
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::money
