/*
 * Spells French integers and builds the number readers the French classes share. frenchTwo names 0
 * to 99. The step lambda in numbers() walks the digits left to right in groups of three. For the
 * next digit it carries the tens digit, whether the group is non-zero, and a pending plural "s"
 * for cent. integerWords and integerDigits cache the readers built from numbers(). countWords,
 * ordinalWords and agreeingCount rewrite that cardinal output for feminine counts, ordinals and
 * counted nouns.
 */
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

namespace {

const char* const kFrUnits[] = {"", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"};

// beforeMille: eighty loses its "s" before "mille".
std::string frenchTwo(int n, bool beforeMille) {
    static const char* const tenToSixteen[] = {"dix",      "onze",   "douze", "treize",
                                               "quatorze", "quinze", "seize"};
    static const char* const tens[] = {"", "dix", "vingt", "trente", "quarante", "cinquante", "soixante"};
    if (n < 10) return kFrUnits[n];
    if (n < 17) return tenToSixteen[n - 10];
    if (n < 20) return std::string("dix-") + kFrUnits[n - 10];
    if (n < 70) {
        const int u = n % 10;
        // For 20 to 69 the tens word takes " et un" for a unit of 1 and a hyphen otherwise: 41
        // gives "quarante et un", 45 "quarante-cinq", 60 just "soixante".
        return std::string(tens[n / 10]) + (u == 0 ? "" : u == 1 ? " et un" : std::string("-") + kFrUnits[u]);
    }
    // The seventies count on from soixante with the words for 10 to 19. 77 recurses on 17 to give
    // "soixante-dix-sept"; only 71 takes "et".
    if (n < 80) return n == 71 ? "soixante et onze" : "soixante-" + frenchTwo(n - 60, false);
    // Only a bare eighty takes the plural s, and not before mille: 80 000 reads "quatre-vingt
    // mille".
    if (n == 80) return beforeMille ? "quatre-vingt" : "quatre-vingts";
    return "quatre-vingt-" + frenchTwo(n - 80, false);
}

}  // namespace

LanguageNumbers numbers() {
    const auto two = frenchTwo;
    NumberReading r;
    // Fifteen digits reach the billion group: remaining runs up to 14, so remaining / 3 is at most
    // 4.
    r.maxDigits = 15;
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
                    // extra records a hundreds digit above 1, so the units step can add the plural
                    // s if the group ends in 00.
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
                // tu is the group's last two digits, and one holds only when the whole group is 1.
                // For 1 000 000 the millions group gives "un million". For 101 000 000
                // groupNonZero is set, so the group reads "cent un millions".
                const bool one = !c.groupNonZero && tu == 1;
                // A thousand is "mille", never "un mille".
                if (scale == 1 && one) {
                    emit("mille");
                } else {
                    if (tu) {
                        emit(two(tu, scale == 1));
                    } else if (c.extra && scale != 1) {
                        // With no tens or units after a plural hundred, the s goes on with no
                        // space, joining the "cent" just emitted. 200 gives "deux cents" and 300
                        // 000 000 "trois cents millions", but 200 000 stays "deux cent mille".
                        s.output += "s";
                    }
                    // An all-zero group says no scale word: 1 000 000 000 reads just "un
                    // milliard".
                    if (c.groupNonZero || tu > 0) {
                        if (scale == 1) emit("mille");
                        if (scale == 2) emit(one ? "million" : "millions");
                        if (scale == 3) emit(one ? "milliard" : "milliards");
                        if (scale == 4) emit(one ? "billion" : "billions");
                    }
                }
                // The context is cleared at each group end so the next group starts fresh.
                n.tens = 0;
                n.groupNonZero = 0;
                n.extra = 0;
            }
        }
        return s;
    };
    // Thousands are grouped with a (narrow) no-break or thin space, or an ordinary one as typed.
    return readsRunsWhole({r, "zéro", "moins", {spaceGrouping()}}, {}, {",", "."});
}

}  // namespace textnorm::grammars::fr

namespace textnorm::grammars::fr {
namespace {

Fst frAnyText() {
    return star(anyByteExcept(""));
}

// Everything up to the last number word, which follows a space or a hyphen.
Fst frBeforeLastWord() {
    return optional(concat({frAnyText(), byteSet({' ', '-'})}));
}

// Declared here so countWords can use it before its definition below.
Fst feminineCountWords();

}  // namespace

Fst digitWords() {
    return spelledDigits({"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"});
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

Fst countWords(bool feminine) {
    if (!feminine) return integerWords();
    static const Fst feminineWords = feminineCountWords();
    return feminineWords;
}

namespace {

Fst feminineCountWords() {
    const Fst endsWithUn = concat({frBeforeLastWord(), accept("un")});
    // Other readings pass through unchanged; a final word "un" becomes "une". 21 gives "vingt et
    // une", while 1 000 000 keeps "un million" because its last word is million.
    const Fst rewrite =
        unite({difference(frAnyText(), endsWithUn), concat({frBeforeLastWord(), cross("un", "une")})});
    return optimize(compose(integerWords(), rewrite));
}

}  // namespace

Fst ordinalWords() {
    // Rewrites only the last word of a cardinal reading, dropping any plural s: 80 gives
    // "quatre-vingtième", 200 "deux centième", 70 "soixante-dixième".
    const Fst last = table({{"un", "unième"},
                            {"deux", "deuxième"},
                            {"trois", "troisième"},
                            {"quatre", "quatrième"},
                            {"cinq", "cinquième"},
                            {"six", "sixième"},
                            {"sept", "septième"},
                            {"huit", "huitième"},
                            {"neuf", "neuvième"},
                            {"dix", "dixième"},
                            {"onze", "onzième"},
                            {"douze", "douzième"},
                            {"treize", "treizième"},
                            {"quatorze", "quatorzième"},
                            {"quinze", "quinzième"},
                            {"seize", "seizième"},
                            {"vingt", "vingtième"},
                            {"vingts", "vingtième"},
                            {"trente", "trentième"},
                            {"quarante", "quarantième"},
                            {"cinquante", "cinquantième"},
                            {"soixante", "soixantième"},
                            {"cent", "centième"},
                            {"cents", "centième"},
                            {"mille", "millième"},
                            {"million", "millionième"},
                            {"millions", "millionième"},
                            {"milliard", "milliardième"},
                            {"milliards", "milliardième"},
                            {"billion", "billionième"},
                            {"billions", "billionième"}});
    const Fst notOne = difference(plus(asciiDigit()), accept("1"));
    // One scale word alone is its own ordinal: "millionième", as "millième", not "un millionième".
    const Fst oneScale =
        unite({accept("un millionième"), accept("un milliardième"), accept("un billionième")});
    const Fst scaleAlone =
        unite({difference(frAnyText(), oneScale), cross("un millionième", "millionième"),
               cross("un milliardième", "milliardième"), cross("un billionième", "billionième")});
    // Digits go to cardinal words, then to the ordinal ending, then lose a lone leading "un": 21
    // gives "vingt et unième", 1 000 000 "millionième".
    return optimize(
        compose(compose(compose(notOne, integerWords()), concat({frBeforeLastWord(), last})), scaleAlone));
}

// A feminineUnits entry takes the feminine count and any other unit the masculine. A whole number
// of millions puts "de" or "d'" before the unit.
Fst agreeingCount(std::string_view numberKey, std::string_view unitKey,
                  const std::vector<std::string>& feminineUnits) {
    const Fst text = plus(anyByteExcept("\"\\"));
    const Fst digit = asciiDigit();
    // Digits ending in six zeros, such as 25000000 or 3000000000, the last read "trois milliards".
    const Fst roundMillion = concat({plus(digit), accept("000000")});
    const Fst vowel = byteSet({'a', 'e', 'i', 'o', 'u', 'h'});
    const auto counted = [&](bool feminine, const Fst& units) {
        const Fst words = countWords(feminine);
        // Any other number is followed by a space and the unit as written: "21" with a feminine
        // "livres" gives "vingt et une livres".
        const Fst plain =
            concat({field(numberKey, quoted(compose(difference(plus(digit), roundMillion), words))),
                    insert(" "), field(unitKey, quoted(units))});
        // "un million de dollars", "deux millions d'euros".
        const Fst millions = concat(
            {field(numberKey, quoted(compose(roundMillion, words))),
             unite({concat({insert(" d'"),
                            field(unitKey, quoted(compose(units, concat({vowel, frAnyText()}))))}),
                    concat({insert(" de "),
                            field(unitKey, quoted(difference(units, concat({vowel, frAnyText()}))))})})});
        return unite({plain, millions});
    };
    if (feminineUnits.empty()) return counted(false, text);
    const Fst feminine = oneOf(feminineUnits);
    return unite({counted(true, feminine), counted(false, difference(text, feminine))});
}

}  // namespace textnorm::grammars::fr
