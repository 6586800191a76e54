#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

// "3,14", "-0,5", "1.234,56": "tres coma catorce"; decimals of one or two digits without a leading zero
// are said as a number, others digit by digit ("cero coma cero cinco").
ClassGrammar decimal() {
    const Fst classify = classToken(
        "decimal", concat({optional(negativeOut()), optional(fieldOut("integer_part", integerDigits())),
                           remove(","), fieldOut("fractional_part", plus(asciiDigit()))}));
    const Fst shortDecimals = compose(plainNumber(2, false), integerWords());
    const Fst others = compose(difference(plus(asciiDigit()), plainNumber(2, false)), digitWords());
    const Fst integerPart = concat({field("integer_part", quoted(integerWords())), insert(" ")});
    const Fst verbalize = tokenOf(
        wrapped("decimal", concat({optional(negativeField(numbers())), optional(integerPart), insert("coma "),
                                   field("fractional_part", quoted(unite({shortDecimals, others})))})));
    return {"decimal", classify, verbalize};
}

}  // namespace textnorm::grammars::es
