/*
 * Spells Spanish numbers with gender agreement. Word tables and small helpers give groups of one
 * to three digits. spanishReading supplies a step that takes one digit with the count of digits
 * after it. The step threads a NumberContext holding the group's tens, whether the group has a
 * non-zero digit, a pending "cien" and an open thousands-of-millions group. The word, digit and
 * count machines are built once in statics and shared, and agreeingCount picks a count's gender
 * from its unit.
 */
#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

// Index 0 is empty: a zero digit adds no word inside a number.
const char* const kEsUnits[] = {"",      "uno",  "dos",   "tres", "cuatro",
                                "cinco", "seis", "siete", "ocho", "nueve"};
const char* const kEsTenToTwentyNine[] = {
    "diez",         "once",        "doce",       "trece",       "catorce",    "quince",     "dieciséis",
    "diecisiete",   "dieciocho",   "diecinueve", "veinte",      "veintiuno",  "veintidós",  "veintitrés",
    "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
const char* const kEsTens[] = {"",          "",        "",        "treinta", "cuarenta",
                               "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
const char* const kEsHundreds[] = {"",           "cien",        "doscientos",  "trescientos", "cuatrocientos",
                                   "quinientos", "seiscientos", "setecientos", "ochocientos", "novecientos"};

// One as the word that agrees: "uno", "un" or "una"; "veintiuno", "veintiún" or "veintiuna".
std::string esOne(Agreement a) {
    return a == Agreement::neutral ? "uno" : a == Agreement::masculine ? "un" : "una";
}

// Reads 1 to 99; callers pass no zero. For example, esTwo(21, masculine) is "veintiún", esTwo(31,
// feminine) is "treinta y una", and esTwo(45, neutral) is "cuarenta y cinco".
std::string esTwo(int n, Agreement a) {
    if (n == 1) return esOne(a);
    if (n < 10) return kEsUnits[n];
    if (n == 21)
        return a == Agreement::neutral ? "veintiuno" : a == Agreement::masculine ? "veintiún" : "veintiuna";
    if (n < 30) return kEsTenToTwentyNine[n - 10];
    const int u = n % 10;
    return std::string(kEsTens[n / 10]) + (u ? " y " + (u == 1 ? esOne(a) : std::string(kEsUnits[u])) : "");
}

// "doscientos" or "doscientas".
std::string esHundreds(int d, bool feminine) {
    // The "o" before the final "s" becomes "a": "doscientos" turns into "doscientas". "cien" (d ==
    // 1) has no gender.
    std::string w = kEsHundreds[d];
    if (feminine && d > 1) w.replace(w.size() - 2, 1, "a");
    return w;
}

NumberReading spanishReading(Agreement agreement) {
    NumberReading r;
    r.maxDigits = 15;
    r.digits = asciiDigits();
    // extra: "cien" written, becoming "ciento" if the group goes on. Thousands agree with the noun
    // ("doscientas mil libras"), millions and billions are masculine ("un millón", "un billón").
    // open: thousands of millions said, so "millones" follows even after three zeros ("dos mil millones").
    r.step = [agreement](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        Words emit{s.output, n};
        // scale is 0 for units, 1 for thousands, 2 for millions, 3 for thousands of millions and 4
        // for billions.
        const int scale = remaining / 3;
        const bool feminine = agreement == Agreement::feminine && scale < 2;
        switch (remaining % 3) {
            case 2:
                if (d) {
                    emit(esHundreds(d, feminine));
                    // A lone "cien" is kept unless a later digit of the group is non-zero.
                    n.extra = d == 1;
                    n.groupNonZero = 1;
                }
                break;
            case 1:
                n.tens = d;
                if (d) {
                    // A non-zero tens or units digit after "cien" glues "to" onto it: "110" reads
                    // "ciento diez", "101" reads "ciento uno", and "100" stays "cien".
                    if (n.extra) s.output += "to";
                    n.extra = 0;
                    n.groupNonZero = 1;
                }
                break;
            default: {
                const int tu = c.tens * 10 + d;
                if (d && n.extra) s.output += "to";
                n.extra = 0;
                // one means the whole group is 1, so the scale word stands alone: "1000" is "mil",
                // not "uno mil".
                const bool one = !c.groupNonZero && tu == 1;
                const Agreement groupAgreement =
                    scale == 0 ? agreement : (feminine ? Agreement::feminine : Agreement::masculine);
                const bool said = c.groupNonZero || tu > 0;
                if ((scale == 1 || scale == 3) && one) {
                    emit("mil");
                } else if (scale == 2 && one && !c.open) {
                    emit("un");
                    emit("millón");
                } else if (scale == 4 && one) {
                    emit("un");
                    emit("billón");
                } else {
                    if (tu) emit(esTwo(tu, groupAgreement));
                    // After "dos mil" the millions group "000" still prints "millones":
                    // "2000000000" is "dos mil millones".
                    if (said || (scale == 2 && c.open)) {
                        if (scale == 1 || scale == 3) emit("mil");
                        if (scale == 2) emit("millones");
                        if (scale == 4) emit("billones");
                    }
                }
                // open is set by the thousands-of-millions group and cleared after the millions
                // group it carries over to.
                if (scale == 3) n.open = said ? 1 : 0;
                if (scale == 2) n.open = 0;
                n.tens = 0;
                n.groupNonZero = 0;
            }
        }
        return s;
    };
    return r;
}

// Declared ahead of use, since countWords builds its statics from it.
Fst countWordsOf(Agreement agreement);

}  // namespace

LanguageNumbers numbers() {
    // Thousands are set apart by full stops or, as the spelling norm recommends, by spaces.
    return readsRunsWhole(
        {spanishReading(Agreement::neutral), "cero", "menos", {thousandsGrouping({"."}), spaceGrouping()}},
        {"."}, {",", "."});
}

Fst digitWords() {
    return spelledDigits({"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"});
}

// Built once: every class that reads numbers takes them, and a reading of fifteen digits is not cheap.
Fst integerWords() {
    static const Fst words = cardinalWords(numbers());
    return words;
}

Fst integerDigits() {
    static const Fst digits = cardinalDigits(numbers());
    return digits;
}

Fst countWords(Agreement agreement) {
    // Indexed by the enum's value, so this order must follow neutral, masculine, feminine as
    // declared.
    static const Fst counts[] = {countWordsOf(Agreement::neutral), countWordsOf(Agreement::masculine),
                                 countWordsOf(Agreement::feminine)};
    return counts[static_cast<int>(agreement)];
}

namespace {

Fst countWordsOf(Agreement agreement) {
    // Zero is added apart, since the digit reading says nothing for a zero digit.
    const Fst words = optimize(unite({cross("0", "cero"), digitMachine(spanishReading(agreement))}));
    const Fst digit = asciiDigit();
    // A round million is one or more digits followed by six zeros, and it gains " de": "3000000"
    // is "tres millones de", while "1000001" takes no "de".
    const Fst roundMillion = concat({plus(digit), accept("000000")});
    return unite({compose(difference(plus(digit), roundMillion), words),
                  concat({compose(roundMillion, words), insert(" de")})});
}

}  // namespace

Fst agreeingCount(std::string_view numberKey, std::string_view unitKey,
                  const std::vector<std::string>& feminineUnits, const std::vector<std::string>& excluded) {
    // Unit text never takes a quote or backslash; excluded units then match in neither branch
    // below.
    Fst text = plus(anyByteExcept("\"\\"));
    if (!excluded.empty()) text = difference(text, oneOf(excluded));
    const auto counted = [&](Agreement agreement, const Fst& units) {
        return concat(
            {field(numberKey, quoted(countWords(agreement))), insert(" "), field(unitKey, quoted(units))});
    };
    if (feminineUnits.empty()) return counted(Agreement::masculine, text);
    const Fst feminine = oneOf(feminineUnits);
    // Listed units take the feminine count and all others the masculine one. "21" with "libras"
    // reads "veintiuna libras", and with "euros" it reads "veintiún euros".
    return unite(
        {counted(Agreement::feminine, feminine), counted(Agreement::masculine, difference(text, feminine))});
}

}  // namespace textnorm::grammars::es
