#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

LanguageNumbers numbers() {
    static const char* const units[] = {"", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"};
    static const char* const tenToTwentyNine[] = {
        "diez",     "once",       "doce",       "trece",       "catorce",    "quince",     "dieciséis",
        "diecisiete", "dieciocho", "diecinueve", "veinte",     "veintiuno",  "veintidós",  "veintitrés",
        "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
    static const char* const tens[] = {"", "", "", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta", "ochenta",
                                       "noventa"};
    static const char* const hundreds[] = {"",           "cien",         "doscientos", "trescientos", "cuatrocientos",
                                           "quinientos", "seiscientos",  "setecientos", "ochocientos", "novecientos"};
    // Before "mil" and "millones" one is "un" (veintiún, treinta y un).
    const auto two = [](int n, bool shortOne) -> std::string {
        if (n < 10) return n == 1 && shortOne ? "un" : units[n];
        if (n < 30) return n == 21 && shortOne ? "veintiún" : tenToTwentyNine[n - 10];
        const int u = n % 10;
        return std::string(tens[n / 10]) + (u ? std::string(" y ") + (u == 1 && shortOne ? "un" : units[u]) : "");
    };
    NumberReading r;
    r.maxDigits = 9;
    r.digits = asciiDigits();
    // extra: "cien" written, becoming "ciento" if the group goes on.
    r.step = [two](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        Words emit{s.output, n};
        switch (remaining % 3) {
            case 2:
                if (d) {
                    emit(hundreds[d]);
                    n.extra = d == 1;
                    n.groupNonZero = 1;
                }
                break;
            case 1:
                n.tens = d;
                if (d) {
                    if (n.extra) s.output += "to";
                    n.extra = 0;
                    n.groupNonZero = 1;
                }
                break;
            default: {
                const int tu = c.tens * 10 + d;
                if (d && n.extra) s.output += "to";
                n.extra = 0;
                const int scale = remaining / 3;
                const bool one = !c.groupNonZero && tu == 1;
                if (scale == 1 && one) {
                    emit("mil");
                } else if (scale == 2 && one) {
                    emit("un");
                    emit("millón");
                } else {
                    if (tu) emit(two(tu, scale > 0));
                    if (c.groupNonZero || tu > 0) {
                        if (scale == 1) emit("mil");
                        if (scale == 2) emit("millones");
                    }
                }
                n.tens = 0;
                n.groupNonZero = 0;
            }
        }
        return s;
    };
    return readsRunsWhole({r, "cero", "menos", {thousandsGrouping({"."})}}, {"."}, {",", "."});
}

}  // namespace textnorm::grammars::es
