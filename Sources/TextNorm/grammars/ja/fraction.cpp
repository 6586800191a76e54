#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

// "3/4" 四分の三, "½" 二分の一, "2 1/2" and "2½" 二と二分の一: the denominator is said first.
ClassGrammar fraction() {
    const Fst classify = anyFieldOrder(fractionToken(integerDigits()));
    const Fst verbalize = tokenOf(wrapped(
        "fraction", concat({optional(negativeField(numbers())),
                            optional(concat({field("integer_part", quoted(integerWords())), insert("と")})),
                            field("denominator", quoted(integerWords())), insert("分の"),
                            field("numerator", quoted(integerWords()))})));
    return {"fraction", classify, verbalize};
}

}  // namespace textnorm::grammars::ja
