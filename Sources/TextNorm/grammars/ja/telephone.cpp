/*
 * Builds the Japanese telephone class with two digit helpers: anyDigit maps full-width digits to
 * ASCII, and digitsBetween takes a bounded run of them. Classify accepts a national number
 * starting with 0, hyphenated or with a bracketed area code, or a + country code and a number. It
 * turns separators into spaces. Verbalize reads each digit, zero as 〇, and joins the groups with
 * の.
 */
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

Fst anyDigit() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& spellings : asciiDigitsAnd(U'\uFF10'))
        rows.push_back({spellings.back(), spellings.front()});
    return unite({asciiDigit(), table(rows)});
}

Fst digitsBetween(int least, int most) {
    const Fst digit = anyDigit();
    std::vector<Fst> parts;
    // The first least digits are required and the rest optional, so digitsBetween(3, 4) takes
    // three or four digits.
    for (int i = 0; i < most; ++i) parts.push_back(i < least ? digit : optional(digit));
    return concat(parts);
}

// "03-1234-5678", "090-1234-5678", "0120-123-456", "(03) 1234-5678", "+81 3-1234-5678": digit by digit,
// 〇 for zero as people say it on the phone, の between the groups.
ClassGrammar telephone() {
    const Fst sep = unite({cross("-", " "), cross("－", " "), cross("‐", " ")});
    const Fst nonZero = compose(anyDigit(), byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    const Fst zero = unite({accept("0"), cross("０", "0")});
    const Fst rest = concat({digitsBetween(1, 4), sep, digitsBetween(3, 4)});
    const Fst national =
        unite({concat({zero, digitsBetween(1, 4), sep, rest}),
               concat({unite({remove("("), remove("（")}), zero, digitsBetween(1, 4),
                       unite({cross(")", " "), cross("）", " ")}), optional(remove(" ")), rest})});
    const Fst international = concat(
        {unite({remove("+"), remove("＋")}), fieldOut("country_code", concat({nonZero, digitsBetween(0, 2)})),
         unite({remove(" "), remove("-")}),
         fieldOut("number_part", concat({nonZero, digitsBetween(0, 3), sep, rest}))});
    const Fst classify = classToken(
        "telephone", concat({unite({fieldOut("number_part", national), international}), preserveOrderOut()}));

    // Zero is said 〇 rather than digitWords' 零, and the other digits go through digitWords, so
    // "03" becomes 〇三.
    const Fst digit = unite(
        {cross("0", "〇"), compose(byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), digitWords())});
    const Fst groups = concat({plus(digit), star(concat({cross(" ", "の"), plus(digit)}))});
    const Fst verbalize = tokenOf(wrapped(
        "telephone", concat({optional(concat({insert("プラス"), field("country_code", quoted(plus(digit))),
                                              insert("の")})),
                             field("number_part", quoted(groups)), preserveOrderField()})));
    return {"telephone", classify, verbalize};
}

}  // namespace textnorm::grammars::ja
