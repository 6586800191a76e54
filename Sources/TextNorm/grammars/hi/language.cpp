/*
 * Assembles the Hindi language: its number reading, its classes with the cardinal class first, its
 * postprocessing, and the danda and double danda characters.
 */
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

Language language() {
    const LanguageNumbers n = numbers();
    return {"hi",
            n,
            true,
            {cardinalClass(n), ordinal(), decimal(), fraction(), money(), measure(), time(), date(),
             telephone(), electronic(), whitelist()},
            postprocess(),
            {"\u0964", "\u0965"}};
}

}  // namespace textnorm::grammars::hi
