#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// "3,14", "-0,5", "1.234,56": the whole part as a cardinal, "Komma", the digits after it one by one.
ClassGrammar decimal() {
    const LanguageNumbers n = numbers();
    const Fst classify = classToken(
        "decimal", concat({optional(negativeOut()), optional(fieldOut("integer_part", integerDigits())),
                           remove(","), fieldOut("fractional_part", plus(asciiDigit()))}));
    const Fst integerPart = concat({field("integer_part", quoted(integerWords())), insert(" ")});
    const Fst verbalize = tokenOf(
        wrapped("decimal", concat({optional(negativeField(n)), optional(integerPart), insert("Komma "),
                                   field("fractional_part", quoted(digitWords()))})));
    return {"decimal", classify, verbalize};
}

}  // namespace textnorm::grammars::de
