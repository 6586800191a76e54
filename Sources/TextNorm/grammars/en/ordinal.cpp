#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

// "21st", "12th" and "1,000th": the suffix must match the number ("31th" stays as written).
ClassGrammar ordinal() {
    const Grouping grouping = thousandsGrouping({","});
    const Fst digits = unite({digitMachine(ordinalDigits()), digitMachine(ordinalDigits(), &grouping)});
    const Fst classify =
        delayLeadingOutput(concat({insert("tokens { ordinal { integer: \""), digits, insert("\" } }")}));
    const Fst verbalize =
        tokenOf(wrapped("ordinal", field("integer", quoted(optimize(digitMachine(ordinalWords()))))));
    return {"ordinal", classify, verbalize};
}

}  // namespace textnorm::grammars::en
