/*
 * Builds the decimal class. decimalOf reads an optional sign, a written whole part turned into
 * digits, and the digits after the point. It verbalizes the whole part as a number, then 点, then
 * each later digit alone. decimal passes the Japanese number grammars.
 */
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

ClassGrammar decimalOf(const LanguageNumbers& numbers, const Fst& integerDigits, const Fst& integerWords) {
    const Fst classify =
        classToken("decimal", concat({optional(negativeOut()), fieldOut("integer_part", integerDigits),
                                      remove("."), fieldOut("fractional_part", plus(asciiDigit()))}));
    const Fst verbalize = tokenOf(wrapped(
        "decimal", concat({optional(negativeField(numbers)), field("integer_part", quoted(integerWords)),
                           insert("点"), field("fractional_part", quoted(digitWords()))})));
    return {"decimal", classify, verbalize};
}

// "3.14" 三点一四, "-0.5" マイナス零点五, "1,234.5" 千二百三十四点五: the digits after the point one by one.
ClassGrammar decimal() {
    return decimalOf(numbers(), integerDigits(), integerWords());
}

}  // namespace textnorm::grammars::ja
