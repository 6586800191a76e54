#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

Language language() {
    const LanguageNumbers n = numbers();
    return {"zh", n, false, {cardinalClass(n)}, std::nullopt};
}

}  // namespace textnorm::grammars::zh
