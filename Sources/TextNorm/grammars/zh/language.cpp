#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

Language language() {
    const LanguageNumbers n = numbers();
    const ClassGrammar cardinal = cardinalClass(n);
    const ClassGrammar decimals = decimal();
    return {"zh",
            n,
            false,
            {cardinal, ordinal(), decimals, fraction(), money(), measure(), date(), time(), telephone(),
             electronic(), whitelist(), ja::codeOf(unite({cardinal.classify, decimals.classify}))},
            std::nullopt};
}

}  // namespace textnorm::grammars::zh
