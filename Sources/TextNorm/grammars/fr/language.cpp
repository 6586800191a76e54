#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

Language language() {
    const LanguageNumbers n = numbers();
    return {"fr",
            n,
            true,
            {cardinalClass(n), counted(), ordinal(), decimal(), fraction(), money(), measure(), time(), date(),
             telephone(), electronic(), whitelist()},
            std::nullopt};
}

}  // namespace textnorm::grammars::fr
