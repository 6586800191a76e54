#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// Latin abbreviations common in Chinese text, said in Chinese.
ClassGrammar whitelist() {
    return whitelistClass({
        {"e.g.", "例如", Abbreviation::leads},
        {"i.e.", "即", Abbreviation::leads},
        {"etc.", "等等"},
        {"vs.", "对", Abbreviation::leads},
        {"（注）", "注"},
        {"℃", "摄氏度"},
    });
}

}  // namespace textnorm::grammars::zh
