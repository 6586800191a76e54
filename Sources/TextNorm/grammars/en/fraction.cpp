#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

// "3/4", "1/2", "2 1/2", "½", "2½": the denominator as an ordinal, plural after any numerator but one;
// halves and quarters by their names.
ClassGrammar fraction() {
    const Fst numerator = plainNumber(6, true);
    const Fst denominator = compose(plainNumber(6, false), difference(plus(asciiDigit()), accept("1")));
    const Fst written =
        concat({fieldOut("numerator", numerator), remove("/"), fieldOut("denominator", denominator)});
    const Fst vulgar = table({{"½", "numerator: \"1\" denominator: \"2\" "},
                              {"⅓", "numerator: \"1\" denominator: \"3\" "},
                              {"⅔", "numerator: \"2\" denominator: \"3\" "},
                              {"¼", "numerator: \"1\" denominator: \"4\" "},
                              {"¾", "numerator: \"3\" denominator: \"4\" "},
                              {"⅕", "numerator: \"1\" denominator: \"5\" "},
                              {"⅛", "numerator: \"1\" denominator: \"8\" "}});
    const Fst whole = fieldOut("integer_part", integerDigits());
    const Fst mixed = unite({concat({whole, remove(" "), written}), concat({whole, vulgar})});
    const Fst negative = negativeOut();
    const Fst classify = classToken(
        "fraction", concat({optional(negative), unite({written, vulgar, mixed}), preserveOrderOut()}));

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
