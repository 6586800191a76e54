#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

Language language() {
    const LanguageNumbers n = numbers();
    return {"de", n, true, {cardinalClass(n)}, std::nullopt};
}

}  // namespace textnorm::grammars::de
