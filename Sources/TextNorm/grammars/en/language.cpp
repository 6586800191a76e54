#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

Language language() {
    const LanguageNumbers n = numbers();
    return {"en", n, true, {cardinalClass(n), ordinal(), decimal()}, postprocess()};
}

}  // namespace textnorm::grammars::en
