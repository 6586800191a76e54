#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

LanguageNumbers numbers() {
    static const char* const digits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    static const char* const units[] = {"", "十", "百", "千"};
    static const char* const scales[] = {"", "万", "亿"};
    NumberReading r;
    r.maxDigits = 15;
    r.digits = asciiDigitsAnd(U'\uFF10');
    // extra: zeros passed since the last word, said once as 零 before the next non-zero digit. Above
    // 亿 the groups count 万亿 ("一万二千亿"); open: such a group was said, so 亿 follows its zeros too.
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
            const int scale = remaining / 4;
            if (n.groupNonZero || (scale == 2 && n.open)) {
                emit(scale == 3 ? "万" : scales[scale]);
                n.extra = 0;
            }
            n.open = scale == 3 && n.groupNonZero ? 1 : 0;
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
    // A leading two before 千, 万 and 亿 is counted with 两 too ("2000元" 两千元); inside a number, and
    // before 百, it stays 二 ("12000元" 一万二千元).
    static const Fst words = [] {
        LanguageNumbers counts = numbers();
        const auto step = counts.cardinal.step;
        counts.cardinal.step = [step](const NumberContext& c, int remaining, int d, bool first) {
            DigitStep s = step(c, remaining, d, first);
            const int pos = remaining % 4;
            const std::string two = "二";
            if (first && d == 2 && (pos == 3 || (pos == 0 && remaining > 0)) && s.output.rfind(two, 0) == 0)
                s.output.replace(0, two.size(), "两");
            return s;
        };
        return unite(
            {cross("2", "两"), compose(difference(plus(asciiDigit()), accept("2")), cardinalWords(counts))});
    }();
    return words;
}

Fst digitWords() {
    return ja::digitWords();
}

}  // namespace textnorm::grammars::zh
