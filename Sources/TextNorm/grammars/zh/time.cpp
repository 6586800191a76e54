#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

Fst clockWords() {
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const auto sixtyWords = [&](const char* unit) {
        // One digit and "半" come from a time written in characters ("9点5分", "9点半").
        return unite({remove("00"), accept("半"),
                      concat({cross("0", "零"), compose(nonZero, integerWords()), insert(unit)}),
                      concat({compose(unite({nonZero, concat({nonZero, asciiDigit()})}), integerWords()),
                              insert(unit)})});
    };
    return concat({field("hours", quoted(countWords())), insert("点"),
                   field("minutes", quoted(sixtyWords("分"))),
                   optional(field("seconds", quoted(sixtyWords("秒"))))});
}

// "14:30" 十四点三十分, "9:05" 九点零五分, "2:00" 两点, "8:15:30" 八点十五分三十秒, and the 12-hour clock
// "3:30 PM" 下午三点三十分, "9:00am" 上午九点.
ClassGrammar time() {
    const Fst verbalize =
        tokenOf(wrapped("time", concat({optional(field("suffix", quotedValue())), clockWords()})));
    return {"time", ja::clockTime("上午", "下午"), verbalize};
}

}  // namespace textnorm::grammars::zh
