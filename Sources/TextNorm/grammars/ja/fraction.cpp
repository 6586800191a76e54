#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

// "3/4" 四分の三, "½" 二分の一, "2 1/2" and "2½" 二と二分の一: the denominator is said first.
ClassGrammar fraction() {
    // A run too long to read has no whole part to take: "12 345 678 901 234 567 1/2" stays.
    const Fst classify =
        unite({anyFieldOrder(fractionToken(integerDigits())), unreadableRunBefore(writtenFraction(), numbers(), false)});
    const Fst verbalize = tokenOf(wrapped(
        "fraction", concat({optional(negativeField(numbers())),
                            optional(concat({field("integer_part", quoted(integerWords())), insert("と")})),
                            field("denominator", quoted(integerWords())), insert("分の"),
                            field("numerator", quoted(integerWords()))})));
    return {"fraction", classify, verbalize};
}

}  // namespace textnorm::grammars::ja
