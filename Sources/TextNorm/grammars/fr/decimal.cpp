#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// "3,14" trois virgule quatorze, "-0,05" moins zéro virgule zéro cinq, "1 234,5": decimals of one or two
// digits without a leading zero are said as a number, others digit by digit.
ClassGrammar decimal() {
    const Fst classify = classToken(
        "decimal", concat({optional(negativeOut()), optional(fieldOut("integer_part", integerDigits())),
                           remove(","), fieldOut("fractional_part", plus(asciiDigit()))}));
    const Fst shortDecimals = compose(plainNumber(2, false), integerWords());
    const Fst others = compose(difference(plus(asciiDigit()), plainNumber(2, false)), digitWords());
    const Fst integerPart = concat({field("integer_part", quoted(integerWords())), insert(" ")});
    const Fst verbalize = tokenOf(wrapped(
        "decimal", concat({optional(negativeField(numbers())), optional(integerPart), insert("virgule "),
                           field("fractional_part", quoted(unite({shortDecimals, others})))})));
    return {"decimal", classify, verbalize};
}

}  // namespace textnorm::grammars::fr
