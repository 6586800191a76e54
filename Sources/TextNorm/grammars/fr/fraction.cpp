/*
 * Builds the French fraction class. Classify comes from fractionToken over written cardinals, and
 * runs too long to read are left unread. Verbalize reads a numerator of 1 with a singular
 * denominator, larger numerators with a plural one, or a whole part joined by "et".
 */
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// "1/2" un demi, "1/3" un tiers, "3/4" trois quarts, "2/5" deux cinquièmes, "2 1/2" deux et demi.
ClassGrammar fraction() {
    // A run too long to read has no whole part to take: "12 345 678 901 234 567 1/2" stays.
    const Fst classify =
        unite({fractionToken(integerDigits()), unreadableRunBefore(writtenFraction(), numbers(), false)});
    // 2, 3 and 4 have their own names, so only other denominators go through ordinalWords ("5"
    // cinquième).
    const Fst others = difference(plus(asciiDigit()), unite({accept("2"), accept("3"), accept("4")}));
    const Fst single =
        unite({table({{"2", "demi"}, {"3", "tiers"}, {"4", "quart"}}), compose(others, ordinalWords())});
    // The plural adds "s" to the ordinal ("2/5" deux cinquièmes), while "tiers" stays unchanged.
    const Fst many = unite({table({{"2", "demis"}, {"3", "tiers"}, {"4", "quarts"}}),
                            concat({compose(others, ordinalWords()), insert("s")})});
    const Fst one = concat(
        {field("numerator", quoted(cross("1", "un"))), insert(" "), field("denominator", quoted(single))});
    const Fst several = concat(
        {field("numerator", quoted(compose(difference(plus(asciiDigit()), accept("1")), integerWords()))),
         insert(" "), field("denominator", quoted(many))});
    // After a whole part a half drops its numerator: "2 1/2" reads deux et demi, not deux et un
    // demi.
    const Fst half =
        concat({field("numerator", quoted(remove("1"))), field("denominator", quoted(cross("2", "demi")))});
    // Any other denominator after a whole part keeps "un": "1 1/3" reads un et un tiers.
    const Fst notHalf =
        concat({field("numerator", quoted(cross("1", "un"))), insert(" "),
                field("denominator", quoted(compose(difference(plus(asciiDigit()), accept("2")), single)))});
    const Fst withWhole = concat(
        {field("integer_part", quoted(integerWords())), insert(" et "), unite({half, notHalf, several})});
    const Fst verbalize =
        tokenOf(wrapped("fraction", concat({optional(negativeField(numbers())),
                                            unite({one, several, withWhole}), preserveOrderField()})));
    return {"fraction", classify, verbalize};
}

}  // namespace textnorm::grammars::fr
