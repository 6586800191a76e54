/*
 * Reads e-mail and web addresses in Chinese by giving the shared unspaced electronic class its
 * symbol names, the digit names, the word for the at sign and the spoken forms of the common
 * address prefixes.
 */
#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// "info@example.cn" info艾特example点cn; letters stay letters, to be spelt.
ClassGrammar electronic() {
    // Each row pairs a written symbol with the word said for it; the digit names follow in order
    // from 0 to 9, so a name's position in the list is its digit.
    return ja::unspacedElectronicClass({{{".", "点"},
                                         {"-", "杠"},
                                         {"_", "下划线"},
                                         {"/", "斜杠"},
                                         {"%", "百分号"},
                                         {"+", "加号"},
                                         {"~", "波浪号"},
                                         {"?", "问号"},
                                         {"=", "等号"},
                                         {"&", "和号"},
                                         {"#", "井号"},
                                         {":", "冒号"}},
                                        {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"},
                                        "艾特",
                                        "http冒号斜杠斜杠",
                                        "https冒号斜杠斜杠",
                                        "www点"});
}

}  // namespace textnorm::grammars::zh
