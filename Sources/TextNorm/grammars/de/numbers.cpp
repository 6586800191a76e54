#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

LanguageNumbers numbers() {
    static const char* const ones[] = {"", "ein", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"};
    static const char* const teens[] = {"zehn", "elf", "zwölf", "dreizehn", "vierzehn", "fünfzehn", "sechzehn",
                                        "siebzehn", "achtzehn", "neunzehn"};
    static const char* const tens[] = {"", "zehn", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig",
                                       "achtzig", "neunzig"};
    NumberReading r;
    r.maxDigits = 12;
    r.digits = asciiDigits();
    // Below a million a number is one word; "Million" and "Milliarde" stand apart. open: inside a word.
    r.step = [](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        const auto part = [&](const std::string& w) {
            if (w.empty()) return;
            if (!n.open && n.any) s.output += ' ';
            s.output += w;
            n.any = 1;
            n.open = 1;
        };
        const auto word = [&](const std::string& w) {
            s.output += ' ';
            s.output += w;
            n.open = 0;
        };
        switch (remaining % 3) {
            case 2:
                if (d) {
                    part(std::string(ones[d]) + "hundert");
                    n.groupNonZero = 1;
                }
                break;
            case 1:
                n.tens = d;
                if (d) n.groupNonZero = 1;
                break;
            default: {
                const int tu = c.tens * 10 + d;
                const int scale = remaining / 3;
                const bool one = !c.groupNonZero && tu == 1;
                std::string w;
                if (tu == 1) {
                    w = scale == 0 ? "eins" : (scale >= 2 && one ? "eine" : "ein");
                } else if (tu < 10) {
                    w = ones[tu];
                } else if (tu < 20) {
                    w = teens[tu - 10];
                } else {
                    w = (d ? std::string(ones[d]) + "und" : std::string()) + tens[c.tens];
                }
                part(w);
                if (c.groupNonZero || tu > 0) {
                    if (scale == 1) part("tausend");
                    if (scale == 2) word(one ? "Million" : "Millionen");
                    if (scale == 3) word(one ? "Milliarde" : "Milliarden");
                }
                n.tens = 0;
                n.groupNonZero = 0;
            }
        }
        return s;
    };
    return readsRunsWhole({r, "null", "minus", {thousandsGrouping({"."})}}, {"."}, {",", "."});
}

}  // namespace textnorm::grammars::de
