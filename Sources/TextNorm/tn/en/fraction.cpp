/*
 * Reads a slash fraction aloud, alone or after a whole number. parse joins the spaces around each
 * slash and splits at the first remaining space into a whole number and a fraction. It hands the
 * fraction to parse_simple, which chooses the spoken denominator, with number and ordinal words
 * coming from their own modules.
 */
#include "TextNorm/tn/en/fraction.hpp"

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/ordinal.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::fraction {
namespace {

using namespace support;

// One pass: replacing in place would move the rest of the text once per match.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_simple(std::string_view text, bool insideMixed) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto numerator = parseSignedI64(trim(text.substr(0, slash)));
    if (!numerator) return std::nullopt;
    std::string_view denominatorText = trim(text.substr(slash + 1));
    // A denominator with an ordinal suffix in any case loses it when the rest is digits, so
    // "1/4th" and "1/4TH" both read as 1/4.
    if (denominatorText.size() > 2) {
        const std::string suffix = lower(denominatorText.substr(denominatorText.size() - 2));
        const std::string_view digits = denominatorText.substr(0, denominatorText.size() - 2);
        if ((suffix == "nd" || suffix == "rd" || suffix == "st" || suffix == "th") && allDigits(digits))
            denominatorText = digits;
    }
    const auto denominator = parseSignedI64(denominatorText);
    if (!denominator) return std::nullopt;
    const std::string top = number_to_words(*numerator);
    // A denominator of 1 keeps the numerator as a number: "3/1" gives the words for three and then
    // "over one".
    if (*denominator == 1) return top + " over one";
    if (*numerator == 1 && *denominator == 2 && insideMixed) return std::string("a half");
    // Only a numerator of exactly 1 takes the singular. The denominators 2, 3 and 4 have their own
    // names; every other one uses its ordinal words, so "3/8" ends in the ordinal of eight plus
    // "s".
    const bool one = *numerator == 1;
    switch (*denominator) {
        case 2: return top + (one ? " half" : " halves");
        case 3: return top + (one ? " third" : " thirds");
        case 4: return top + (one ? " quarter" : " quarters");
        default: break;
    }
    return top + " " + ordinal::number_to_ordinal_words(*denominator) + (one ? "" : "s");
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.find('/') == std::string_view::npos) return std::nullopt;
    // Joining first turns "3 1 / 2" into "3 1/2", so the first space left is the one between the
    // whole number and the fraction.
    const std::string joined = replaceAll(replaceAll(t, " /", "/"), "/ ", "/");
    const std::size_t space = joined.find(' ');
    if (space == std::string::npos) return parse_simple(joined, false);
    const std::string_view view = joined;
    const auto whole = parseSignedI64(trim(view.substr(0, space)));
    if (!whole) return std::nullopt;
    const auto part = parse_simple(trim(view.substr(space + 1)), true);
    if (!part) return std::nullopt;
    return number_to_words(*whole) + " and " + *part;
}

}  // namespace textnorm::tn::en::fraction
