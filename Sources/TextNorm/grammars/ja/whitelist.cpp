#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

// Abbreviated company forms and era signs, said in full.
ClassGrammar whitelist() {
    return whitelistClass({
        {"(株)", "株式会社"},   {"（株）", "株式会社"}, {"㈱", "株式会社"},   {"㍿", "株式会社"},
        {"(有)", "有限会社"},   {"（有）", "有限会社"}, {"㈲", "有限会社"},   {"(財)", "財団法人"},
        {"（財）", "財団法人"}, {"㈶", "財団法人"},     {"(社)", "社団法人"}, {"（社）", "社団法人"},
        {"㈳", "社団法人"},     {"㍻", "平成"},         {"㍼", "昭和"},       {"㍽", "大正"},
        {"㍾", "明治"},         {"㋿", "令和"},        {"℡", "電話"},
    });
}

}  // namespace textnorm::grammars::ja
