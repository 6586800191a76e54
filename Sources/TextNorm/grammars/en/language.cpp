#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

Language language() {
    const LanguageNumbers n = numbers();
    return {"en",
            n,
            true,
            {cardinalClass(n), ordinal(), decimal(), fraction(), money(), measure(), time(), date(),
             telephone(), electronic(), whitelist()},
            postprocess()};
}

}  // namespace textnorm::grammars::en
