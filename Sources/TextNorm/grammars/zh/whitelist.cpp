#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// Latin abbreviations common in Chinese text, said in Chinese.
ClassGrammar whitelist() {
    const Fst words = table({
        {"e.g.", "例如"},
        {"i.e.", "即"},
        {"etc.", "等等"},
        {"vs.", "对"},
        {"（注）", "注"},
        {"℃", "摄氏度"},
    });
    const Fst classify = classToken("whitelist", fieldOut("value", words));
    const Fst verbalize = tokenOf(wrapped("whitelist", field("value", quotedValue())));
    return {"whitelist", classify, verbalize, -0.01f};
}

}  // namespace textnorm::grammars::zh
