/*
 * Classifies written fractions and mixed numbers and reads them with Hindi fraction words. The
 * verbalizer unites one rule per case. Halves, thirds and quarters have their own words, and other
 * denominators use "बटा". A whole number with a half or a quarter folds into डेढ़, ढाई, साढ़े or
 * सवा.
 */
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// "1/2" आधा, "3/4" तीन चौथाई, "2/3" दो तिहाई, "3/5" तीन बटा पाँच; with a whole number "1 1/2" डेढ़,
// "2 1/2" ढाई, "5 1/2" साढ़े पाँच, "5 1/4" सवा पाँच, others "पाँच और तीन चौथाई".
ClassGrammar fraction() {
    // A run too long to read has no whole part to take: "12 345 678 901 234 567 1/2" stays.
    const Fst classify =
        unite({fractionToken(integerDigits()), unreadableRunBefore(writtenFraction(), numbers(), false)});
    const Fst words = integerWords();
    // Numerators other than 1, for the cases where 1 has its own word.
    const Fst notOne = compose(difference(plus(asciiDigit()), accept("1")), words);
    const auto over = [&](const Fst& numerator, const Fst& denominator) {
        return concat(
            {field("numerator", quoted(numerator)), insert(" "), field("denominator", quoted(denominator))});
    };
    const Fst thirds = over(words, cross("3", "तिहाई"));
    const Fst quarters = over(words, cross("4", "चौथाई"));
    const Fst manyQuarters = over(notOne, cross("4", "चौथाई"));
    const Fst half =
        concat({field("numerator", quoted(remove("1"))), field("denominator", quoted(cross("2", "आधा")))});
    // Denominators other than 2, 3 and 4 are read with "बटा": "3/5" gives "तीन बटा पाँच".
    const Fst others = difference(plus(asciiDigit()), unite({accept("2"), accept("3"), accept("4")}));
    const Fst general = unite(
        {over(words, concat({insert("बटा "), compose(others, words)})), over(notOne, cross("2", "बटा दो"))});
    const auto whole = [](const Fst& digits) { return field("integer_part", quoted(digits)); };
    // Whole numbers other than 1 and 2, which have their own half words.
    const Fst bigWhole = compose(difference(plus(asciiDigit()), unite({accept("1"), accept("2")})), words);
    const Fst oneOver = field("numerator", quoted(remove("1")));
    // सवा takes any whole number, so "1 1/4" reads "सवा एक".
    const Fst specials = unite({
        concat({whole(cross("1", "डेढ़")), oneOver, field("denominator", quoted(remove("2")))}),
        concat({whole(cross("2", "ढाई")), oneOver, field("denominator", quoted(remove("2")))}),
        concat({insert("साढ़े "), whole(bigWhole), oneOver, field("denominator", quoted(remove("2")))}),
        concat({insert("सवा "), whole(words), oneOver, field("denominator", quoted(remove("4")))}),
    });
    // Other mixed numbers join with "और"; 1/2 and 1/4 are left to specials: "5 3/4" gives "पाँच और
    // तीन चौथाई".
    const Fst withWhole = concat({whole(words), insert(" और "), unite({thirds, manyQuarters, general})});
    const Fst verbalize =
        tokenOf(wrapped("fraction", concat({optional(negativeField(numbers())),
                                            unite({half, thirds, quarters, general, specials, withWhole}),
                                            preserveOrderField()})));
    return {"fraction", classify, verbalize};
}

}  // namespace textnorm::grammars::hi
