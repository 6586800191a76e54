#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

// Abbreviated company forms and era signs, said in full.
ClassGrammar whitelist() {
    const Fst words = table({
        {"(株)", "株式会社"},   {"（株）", "株式会社"}, {"㈱", "株式会社"},   {"㍿", "株式会社"},
        {"(有)", "有限会社"},   {"（有）", "有限会社"}, {"㈲", "有限会社"},   {"(財)", "財団法人"},
        {"（財）", "財団法人"}, {"㈶", "財団法人"},     {"(社)", "社団法人"}, {"（社）", "社団法人"},
        {"㈳", "社団法人"},     {"㍻", "平成"},         {"㍼", "昭和"},       {"㍽", "大正"},
        {"㍾", "明治"},         {"㋿", "令和"},        {"℡", "電話"},
    });
    const Fst classify = classToken("whitelist", fieldOut("value", words));
    const Fst verbalize = tokenOf(wrapped("whitelist", field("value", quotedValue())));
    return {"whitelist", classify, verbalize, -0.01f};
}

}  // namespace textnorm::grammars::ja
