#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

LanguageNumbers numbers() {
    static const char* const digits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    static const char* const units[] = {"", "十", "百", "千"};
    static const char* const scales[] = {"", "万", "亿"};
    NumberReading r;
    r.maxDigits = 12;
    r.digits = asciiDigitsAnd(U'\uFF10');
    // extra: zeros passed since the last word, said once as 零 before the next non-zero digit.
    r.step = [](const NumberContext& c, int remaining, int d, bool first) {
        DigitStep s{"", c};
        auto& n = s.next;
        Glued emit{s.output, n};
        const int pos = remaining % 4;
        if (d) {
            if (n.extra) emit("零");
            n.extra = 0;
            emit(first && pos == 1 && d == 1 ? std::string("十") : std::string(digits[d]) + units[pos]);
            n.groupNonZero = 1;
        } else if (n.any) {
            n.extra = 1;
        }
        if (pos == 0 && remaining > 0) {
            if (n.groupNonZero) {
                emit(scales[remaining / 4]);
                n.extra = 0;
            }
            n.groupNonZero = 0;
        }
        return s;
    };
    return unspacedNumbers({r, "零", "负", {thousandsGrouping({",", "\uFF0C"})}});
}

}  // namespace textnorm::grammars::zh

namespace textnorm::grammars::zh {

Fst integerDigits() {
    static const Fst digits = cardinalDigits(numbers());
    return digits;
}

Fst integerWords() {
    static const Fst words = cardinalWords(numbers());
    return words;
}

Fst countWords() {
    return unite({cross("2", "两"), compose(difference(plus(asciiDigit()), accept("2")), integerWords())});
}

Fst digitWords() {
    return ja::digitWords();
}

}  // namespace textnorm::grammars::zh
