/*
 * Assembles the Chinese Language: one number reading is built, then shared by the language itself
 * and its cardinal class, followed by twelve class grammars.
 */
#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

Language language() {
    const LanguageNumbers n = numbers();
    return {"zh",
            n,
            false,
            {cardinalClass(n), ordinal(), decimal(), fraction(), money(), measure(), date(), time(),
             telephone(), electronic(), whitelist(), ja::codeOf(integerDigits())},
            std::nullopt};
}

}  // namespace textnorm::grammars::zh
