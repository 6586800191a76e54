/*
 * Assembles the Japanese language from its number reading and its classes, in the order their
 * classify pieces are united.
 */
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

Language language() {
    const LanguageNumbers n = numbers();
    return {"ja",
            n,
            false,
            {cardinalClass(n), ordinal(), decimal(), fraction(), money(), measure(), date(), time(),
             telephone(), electronic(), whitelist(), codeOf(integerDigits())},
            std::nullopt};
}

}  // namespace textnorm::grammars::ja
