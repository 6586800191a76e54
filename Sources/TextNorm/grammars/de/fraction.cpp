#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// "3/4" drei Viertel, "1/2" ein halb, "2 1/2" zweieinhalb, "1/100" ein Hundertstel: the denominator is
// the ordinal stem with "el", a noun.
ClassGrammar fraction() {
    // A run too long to read has no whole part to take: "12 345 678 901 234 567 1/2" stays.
    const Fst classify =
        unite({fractionToken(integerDigits()), unreadableRunBefore(writtenFraction(), numbers(), false)});

    std::vector<std::pair<std::string, std::string>> capitals;
    for (char c = 'a'; c <= 'z'; ++c)
        capitals.push_back({std::string(1, c), std::string(1, static_cast<char>(c - 'a' + 'A'))});
    const Fst capitalised = concat({table(capitals), star(anyByteExcept(""))});
    const Fst rounds = table({{"100", "Hundertstel"}, {"1000", "Tausendstel"}});
    const Fst others = difference(plus(asciiDigit()), unite({accept("2"), accept("100"), accept("1000")}));
    const Fst parts =
        unite({rounds, compose(concat({compose(others, ordinalStemsOf()), insert("el")}), capitalised)});
    const auto oneIn = [](const Fst& denominators) {
        return concat({field("numerator", quoted(cross("1", "ein"))), insert(" "),
                       field("denominator", quoted(denominators))});
    };
    const Fst single = oneIn(unite({cross("2", "halb"), parts}));
    const Fst several = concat(
        {field("numerator", quoted(compose(difference(plus(asciiDigit()), accept("1")), integerWords()))),
         insert(" "), field("denominator", quoted(unite({cross("2", "Halbe"), parts})))});
    const Fst wholeWords = field("integer_part", quoted(countWords()));
    // "zweieinhalb" is one word; other fractions follow the whole with "und".
    const Fst withWhole = unite({concat({wholeWords, field("numerator", quoted(cross("1", "ein"))),
                                         field("denominator", quoted(cross("2", "halb")))}),
                                 concat({wholeWords, insert(" und "), unite({oneIn(parts), several})})});
    const Fst verbalize =
        tokenOf(wrapped("fraction", concat({optional(negativeField(numbers())),
                                            unite({single, several, withWhole}), preserveOrderField()})));
    return {"fraction", classify, verbalize};
}

}  // namespace textnorm::grammars::de
