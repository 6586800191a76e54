/*
 * Defines the Japanese number reading and the grammars built from it. numbers says how each digit
 * position is spoken, and integerDigits and integerWords compile that once into static grammars.
 * digitWords reads digits one by one, and anyFieldOrder removes the preserve_order mark that sits
 * just before a token's closing braces.
 */
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

LanguageNumbers numbers() {
    static const char* const digits[] = {"", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    static const char* const units[] = {"", "十", "百", "千"};
    static const char* const scales[] = {"", "万", "億", "兆"};
    NumberReading r;
    r.maxDigits = 15;
    r.digits = asciiDigitsAnd(U'\uFF10');
    r.step = [](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        Glued emit{s.output, n};
        // remaining counts the digits still to the right, so pos is the place within a group of
        // four. For the 1 in "1234", remaining is 3 and pos 3, which gives 千 alone.
        const int pos = remaining % 4;
        if (d) {
            // One before ten, hundred and thousand goes unsaid.
            emit(pos > 0 && d == 1 ? units[pos] : std::string(digits[d]) + units[pos]);
            n.groupNonZero = 1;
        }
        if (pos == 0) {
            // A scale word is emitted at the end of a group only if that group had a non-zero
            // digit. So 10000 says 一万, and 100000000 says 一億 with no 万.
            if (remaining > 0 && n.groupNonZero) emit(scales[remaining / 4]);
            n.groupNonZero = 0;
        }
        return s;
    };
    return unspacedNumbers({r, "零", "マイナス", {thousandsGrouping({",", "\uFF0C"})}});
}

}  // namespace textnorm::grammars::ja

namespace textnorm::grammars::ja {

Fst integerDigits() {
    static const Fst digits = cardinalDigits(numbers());
    return digits;
}

Fst integerWords() {
    static const Fst words = cardinalWords(numbers());
    return words;
}

Fst digitWords() {
    return plus(table({{"0", "零"},
                       {"1", "一"},
                       {"2", "二"},
                       {"3", "三"},
                       {"4", "四"},
                       {"5", "五"},
                       {"6", "六"},
                       {"7", "七"},
                       {"8", "八"},
                       {"9", "九"}}));
}

Fst anyFieldOrder(const Fst& token) {
    return compose(token, concat({star(anyByteExcept("")), remove("preserve_order: true "), accept("} }")}));
}

}  // namespace textnorm::grammars::ja
