/*
 * Builds an electronic class for languages written without spaces. It reuses electronicClass's
 * classifier and replaces only the verbalizer. The verbalizer reads the protocol, username, domain
 * and path fields, turns signs and digits into words and passes letters through, with nothing put
 * between the words. electronic supplies the Japanese words.
 */
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

// The written forms of every language; the words are glued, as the sentence around them is.
ClassGrammar unspacedElectronicClass(const ElectronicWords& words) {
    std::vector<std::pair<std::string, std::string>> spoken = words.signs;
    // Only the first ten entries of words.digits are used, each index becoming its ASCII digit. A
    // shorter list leaves the later digits without a word.
    for (std::size_t d = 0; d < words.digits.size() && d < 10; ++d)
        spoken.push_back({std::string(1, static_cast<char>('0' + d)), words.digits[d]});
    std::vector<unsigned char> letters;
    for (unsigned char c = 'a'; c <= 'z'; ++c) letters.push_back(c);
    for (unsigned char c = 'A'; c <= 'Z'; ++c) letters.push_back(c);
    const Fst say = star(unite({byteSet(letters), table(spoken)}));
    // "www." is said as such wherever it could also be spelt out.
    const Fst domain = unite({concat({cross("www.", words.www), say}), weighted(say, 0.1f)});
    const Fst protocolWords = table({{"http://", words.http}, {"https://", words.https}});
    // words.at is inserted only when a username field is present, between the username and the
    // domain.
    const Fst verbalize = tokenOf(
        wrapped("electronic", concat({optional(field("protocol", quoted(protocolWords))),
                                      optional(concat({field("username", quoted(say)), insert(words.at)})),
                                      field("domain", quoted(domain)), optional(field("path", quoted(say))),
                                      preserveOrderField()})));
    return {"electronic", electronicClass(words).classify, verbalize};
}

// "info@example.co.jp" infoアットマークexampleドットcoドットjp; letters stay letters, to be spelt.
ClassGrammar electronic() {
    return unspacedElectronicClass({{{".", "ドット"},
                                     {"-", "ハイフン"},
                                     {"_", "アンダーバー"},
                                     {"/", "スラッシュ"},
                                     {"%", "パーセント"},
                                     {"+", "プラス"},
                                     {"~", "チルダ"},
                                     {"?", "クエスチョン"},
                                     {"=", "イコール"},
                                     {"&", "アンド"},
                                     {"#", "シャープ"},
                                     {":", "コロン"}},
                                    {"ゼロ", "一", "二", "三", "四", "五", "六", "七", "八", "九"},
                                    "アットマーク",
                                    "エイチティーティーピーコロンスラッシュスラッシュ",
                                    "エイチティーティーピーエスコロンスラッシュスラッシュ",
                                    "ダブリューダブリューダブリュードット"});
}

}  // namespace textnorm::grammars::ja
