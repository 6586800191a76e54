#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

// "21st" and "12th": the suffix must match the number ("31th" stays as written).
ClassGrammar ordinal() {
    const Fst classify = delayLeadingOutput(
        concat({insert("tokens { ordinal { integer: \""), digitMachine(ordinalDigits()), insert("\" } }")}));
    const Fst verbalize =
        tokenOf(wrapped("ordinal", field("integer", quoted(optimize(digitMachine(ordinalWords()))))));
    return {"ordinal", classify, verbalize};
}

}  // namespace textnorm::grammars::en
