#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

namespace {

const char* const kFrUnits[] = {"", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"};

// beforeMille: eighty loses its "s" before "mille".
std::string frenchTwo(int n, bool beforeMille) {
    static const char* const tenToSixteen[] = {"dix", "onze", "douze", "treize", "quatorze", "quinze", "seize"};
    static const char* const tens[] = {"", "dix", "vingt", "trente", "quarante", "cinquante", "soixante"};
    if (n < 10) return kFrUnits[n];
    if (n < 17) return tenToSixteen[n - 10];
    if (n < 20) return std::string("dix-") + kFrUnits[n - 10];
    if (n < 70) {
        const int u = n % 10;
        return std::string(tens[n / 10]) + (u == 0 ? "" : u == 1 ? " et un" : std::string("-") + kFrUnits[u]);
    }
    if (n < 80) return n == 71 ? "soixante et onze" : "soixante-" + frenchTwo(n - 60, false);
    if (n == 80) return beforeMille ? "quatre-vingt" : "quatre-vingts";
    return "quatre-vingt-" + frenchTwo(n - 80, false);
}

}  // namespace

LanguageNumbers numbers() {
    const auto two = frenchTwo;
    NumberReading r;
    r.maxDigits = 9;
    r.digits = asciiDigits();
    // extra: "deux cent" and the like written; it takes an "s" when nothing follows but "millions".
    r.step = [two](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        Words emit{s.output, n};
        switch (remaining % 3) {
            case 2:
                if (d == 1) emit("cent");
                if (d > 1) {
                    emit(kFrUnits[d]);
                    emit("cent");
                    n.extra = 1;
                }
                if (d) n.groupNonZero = 1;
                break;
            case 1:
                n.tens = d;
                if (d) n.groupNonZero = 1;
                break;
            default: {
                const int tu = c.tens * 10 + d;
                const int scale = remaining / 3;
                const bool one = !c.groupNonZero && tu == 1;
                if (scale == 1 && one) {
                    emit("mille");
                } else {
                    if (tu) {
                        emit(two(tu, scale == 1));
                    } else if (c.extra && scale != 1) {
                        s.output += "s";
                    }
                    if (c.groupNonZero || tu > 0) {
                        if (scale == 1) emit("mille");
                        if (scale == 2) emit(one ? "million" : "millions");
                    }
                }
                n.tens = 0;
                n.groupNonZero = 0;
                n.extra = 0;
            }
        }
        return s;
    };
    // Thousands are grouped with a (narrow) no-break space, or an ordinary one as typed.
    const std::vector<std::string> spaces = {"\u202F", "\u00A0", " "};
    return readsRunsWhole({r, "zéro", "moins", {thousandsGrouping(spaces)}}, {}, {",", "."});
}

}  // namespace textnorm::grammars::fr
