#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

Language language() {
    const LanguageNumbers n = numbers();
    const ClassGrammar cardinal = cardinalClass(n);
    const ClassGrammar decimals = decimal();
    return {"ja",
            n,
            false,
            {cardinal, ordinal(), decimals, fraction(), money(), measure(), date(), time(), telephone(),
             electronic(), whitelist(), codeOf(unite({cardinal.classify, decimals.classify}))},
            std::nullopt};
}

}  // namespace textnorm::grammars::ja
