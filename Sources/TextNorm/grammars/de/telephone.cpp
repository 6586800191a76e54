/*
 * Reads German telephone numbers. Classify takes one of two forms. The national form keeps its
 * leading zero in number_part. The international form drops the "+" and splits into country_code
 * and number_part. In both, "/" and "-" separators become single spaces. Verbalize hands these
 * fields to the shared telephone verbalizer with German digit words and "plus".
 */
#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {
namespace {

// Takes least digits that must be there, then most minus least that may be. For example, (3, 8)
// accepts three to eight digits.
Fst deDigitsBetween(int least, int most) {
    std::vector<Fst> parts;
    for (int i = 0; i < most; ++i) parts.push_back(i < least ? asciiDigit() : optional(asciiDigit()));
    return concat(parts);
}

}  // namespace

// "030 1234567", "030/123 456 78", "0171-1234567", "+49 30 1234567": an area code with its leading zero
// or a country code, then groups; digit by digit, the groups apart.
ClassGrammar telephone() {
    const Fst sep =
        unite({accept(" "), cross("/", " "), cross("-", " "), cross(" / ", " "), cross(" - ", " ")});
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // "123 456 78" fits: a first group of three to eight digits, then at most two more groups of
    // two to five digits, each after one space.
    const Fst subscriber =
        concat({deDigitsBetween(3, 8), optional(concat({accept(" "), deDigitsBetween(2, 5)})),
                optional(concat({accept(" "), deDigitsBetween(2, 5)}))});
    // The area code is "0", a non-zero digit and one to four more digits, so "030" and "0171" fit
    // but "00…" does not.
    const Fst national = concat({accept("0"), nonZero, deDigitsBetween(1, 4), sep, subscriber});
    // "+49 30 1234567" gives country_code "49" and number_part "30 1234567". The single space
    // after the country code is dropped.
    const Fst international =
        concat({remove("+"), fieldOut("country_code", concat({nonZero, deDigitsBetween(0, 2)})), remove(" "),
                fieldOut("number_part", concat({nonZero, deDigitsBetween(1, 4), sep, subscriber}))});
    const Fst classify = classToken(
        "telephone", concat({unite({fieldOut("number_part", national), international}), preserveOrderOut()}));

    const Fst verbalize = telephoneVerbalizer(digitWords(), "plus");
    return {"telephone", classify, verbalize};
}

}  // namespace textnorm::grammars::de
