#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

// "3/4", "1/2", "2 1/2", "½", "2½": the denominator as an ordinal, plural after any numerator but one;
// halves and quarters by their names.
ClassGrammar fraction() {
    // A run too long to read has no whole part to take: "12 345 678 901 234 567 1/2" stays.
    const Fst classify =
        unite({fractionToken(integerDigits()), unreadableRunBefore(writtenFraction(), numbers(), false)});

    const Fst words = integerWords();
    const Fst ordinals = ordinalWordsOf();
    const Fst others = difference(plus(asciiDigit()), unite({accept("2"), accept("4")}));
    const Fst one = unite({cross("2", "half"), cross("4", "quarter"), compose(others, ordinals)});
    const Fst many = unite(
        {cross("2", "halves"), cross("4", "quarters"), concat({compose(others, ordinals), insert("s")})});
    const Fst single = concat(
        {field("numerator", quoted(cross("1", "one"))), insert(" "), field("denominator", quoted(one))});
    const Fst several =
        concat({field("numerator", quoted(compose(difference(plus(asciiDigit()), accept("1")), words))),
                insert(" "), field("denominator", quoted(many))});
    // "two and a half", not "two and one half".
    const Fst withWhole = concat({field("integer_part", quoted(words)), insert(" and "),
                                  unite({concat({field("numerator", quoted(cross("1", "a"))), insert(" "),
                                                 field("denominator", quoted(one))}),
                                         several})});
    const Fst verbalize =
        tokenOf(wrapped("fraction", concat({optional(negativeField(numbers())),
                                            unite({single, several, withWhole}), preserveOrderField()})));
    return {"fraction", classify, verbalize};
}

}  // namespace textnorm::grammars::en
