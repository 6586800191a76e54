#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

Language language() {
    const LanguageNumbers n = numbers();
    return {"hi", n, true, {cardinalClass(n)}, postprocess()};
}

}  // namespace textnorm::grammars::hi
