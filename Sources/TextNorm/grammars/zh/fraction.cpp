#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// "3/4" 四分之三, "½" 二分之一, "2 1/2" and "2½" 二又二分之一: the denominator is said first.
ClassGrammar fraction() {
    // A run too long to read has no whole part to take: "12 345 678 901 234 567 1/2" stays.
    const Fst classify =
        unite({ja::anyFieldOrder(fractionToken(integerDigits())), unreadableRunBefore(writtenFraction(), numbers(), false)});
    const Fst verbalize = tokenOf(wrapped(
        "fraction", concat({optional(negativeField(numbers())),
                            optional(concat({field("integer_part", quoted(integerWords())), insert("又")})),
                            field("denominator", quoted(integerWords())), insert("分之"),
                            field("numerator", quoted(integerWords()))})));
    return {"fraction", classify, verbalize};
}

}  // namespace textnorm::grammars::zh
