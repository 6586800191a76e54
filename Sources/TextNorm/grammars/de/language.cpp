#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

Language language() {
    const LanguageNumbers n = numbers();
    Language language{"de",
                      n,
                      true,
                      {cardinalClass(n), ordinal(), decimal(), fraction(), money(), measure(), time(), date(),
                       telephone(), electronic(), whitelist()},
                      std::nullopt};
    language.openingWords = sentenceOpeners();
    return language;
}

}  // namespace textnorm::grammars::de
