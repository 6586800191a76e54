#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

Language language() {
    const LanguageNumbers n = numbers();
    return {"es",
            n,
            true,
            {cardinalClass(n), counted(), ordinal(), decimal(), fraction(), money(), measure(), time(), date(),
             telephone(), electronic(), whitelist()},
            std::nullopt};
}

}  // namespace textnorm::grammars::es
