/*
 * Reads Hindi decimals: the whole part as a number, "दशमलव" for the point, and each digit after
 * the point on its own.
 */
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// "3.14" तीन दशमलव एक चार, "-0.5", "१२.५": the digits after the point one by one.
ClassGrammar decimal() {
    // The whole part is optional, so ".5" classifies and reads "दशमलव पाँच".
    const Fst classify = classToken(
        "decimal", concat({optional(negativeOut()), optional(fieldOut("integer_part", integerDigits())),
                           remove("."), fieldOut("fractional_part", anyDigits())}));
    const Fst integerPart = concat({field("integer_part", quoted(integerWords())), insert(" ")});
    const Fst verbalize = tokenOf(
        wrapped("decimal", concat({optional(negativeField(numbers())), optional(integerPart),
                                   insert("दशमलव "), field("fractional_part", quoted(digitWords()))})));
    return {"decimal", classify, verbalize};
}

}  // namespace textnorm::grammars::hi
