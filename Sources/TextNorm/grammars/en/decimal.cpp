/*
 * Reads English decimals. Classify writes an optional sign, an optional integer_part in cardinal
 * digits, and the digits after the point. Verbalize says the integer part as a cardinal, then
 * "point", then each fractional digit by name.
 */
#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {
// "3.14", ".5", "-0.25": the whole part as a cardinal, the digits after the point one by one.
ClassGrammar decimal() {
    const LanguageNumbers numbers = en::numbers();
    const Fst integer = cardinalDigits(numbers);
    const Fst plainDigits = plus(byteSet({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    const Fst negative = negativeOut();
    // The integer part is optional, so ".5" carries only fractional_part. It is then read as
    // "point five", with no "zero" in front.
    const Fst classify = delayLeadingOutput(
        concat({insert("tokens { decimal { "), optional(negative),
                optional(concat({insert("integer_part: \""), integer, insert("\" ")})), remove("."),
                insert("fractional_part: \""), plainDigits, insert("\" } }")}));
    const Fst integerPart = concat({field("integer_part", quoted(cardinalWords(numbers))), insert(" ")});
    const Fst verbalize = tokenOf(
        wrapped("decimal", concat({optional(negativeField(numbers)), optional(integerPart), insert("point "),
                                   field("fractional_part", quoted(digitWords()))})));
    return {"decimal", classify, verbalize};
}

}  // namespace textnorm::grammars::en
