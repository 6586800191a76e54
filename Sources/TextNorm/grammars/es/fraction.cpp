#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

// "1/2" un medio, "3/4" tres cuartos, "2 1/2" dos y medio, "5/12" cinco doceavos: halves to tenths by
// name, eleven to twenty with "avo", hundredths and thousandths; other denominators are no fraction.
ClassGrammar fraction() {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"2", "medio"},         {"3", "tercio"},         {"4", "cuarto"},        {"5", "quinto"},
        {"6", "sexto"},         {"7", "séptimo"},        {"8", "octavo"},        {"9", "noveno"},
        {"10", "décimo"},       {"11", "onceavo"},       {"12", "doceavo"},      {"13", "treceavo"},
        {"14", "catorceavo"},   {"15", "quinceavo"},     {"16", "dieciseisavo"}, {"17", "diecisieteavo"},
        {"18", "dieciochoavo"}, {"19", "diecinueveavo"}, {"20", "veinteavo"},    {"100", "centésimo"},
        {"1000", "milésimo"}};
    std::vector<std::string> named;
    std::vector<std::pair<std::string, std::string>> plural, notHalf;
    for (const auto& [digits, word] : names) {
        named.push_back(digits);
        plural.push_back({digits, word + "s"});
        if (digits != "2") notHalf.push_back({digits, word});
    }
    // A run too long to read has no whole part to take: "12 345 678 901 234 567 1/2" stays.
    const Fst classify =
        unite({fractionToken(integerDigits(), oneOf(named)), unreadableRunBefore(writtenFraction(), numbers(), false)});
    const auto oneIn = [](const Fst& denominators) {
        return concat({field("numerator", quoted(cross("1", "un"))), insert(" "),
                       field("denominator", quoted(denominators))});
    };
    const Fst several = concat({field("numerator", quoted(compose(difference(plus(asciiDigit()), accept("1")),
                                                                  countWords(Agreement::masculine)))),
                                insert(" "), field("denominator", quoted(table(plural)))});
    // "dos y medio", "dos y tres cuartos".
    const Fst half =
        concat({field("numerator", quoted(remove("1"))), field("denominator", quoted(cross("2", "medio")))});
    const Fst withWhole = concat({field("integer_part", quoted(integerWords())), insert(" y "),
                                  unite({half, oneIn(table(notHalf)), several})});
    const Fst verbalize = tokenOf(wrapped(
        "fraction", concat({optional(negativeField(numbers())),
                            unite({oneIn(table(names)), several, withWhole}), preserveOrderField()})));
    return {"fraction", classify, verbalize};
}

}  // namespace textnorm::grammars::es
