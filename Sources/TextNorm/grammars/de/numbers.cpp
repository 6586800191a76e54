/*
 * Turns runs of ASCII digits into German number words, and builds the word contexts that choose an
 * ordinal's ending. A single step function, germanReading, gets each digit together with the count
 * of digits after it. Its context carries the pending tens digit, whether the current group of
 * three has a non-zero digit, and whether the output is inside a word. numbers() and
 * ordinalStems() are its cardinal and ordinal uses. integerWords and integerDigits are built once
 * from numbers(); countWords, yearWords and ordinalStemsOf compose them, or the ordinal reading,
 * with further rules.
 */
#include "TextNorm/grammars/de/de.hpp"

#include <tuple>

namespace textnorm::grammars::de {
namespace {

// Indexed by digit value. Index 0 is empty so a zero unit adds no word. "ein" is the form used
// inside compounds ("einhundert", "einundzwanzig"); a final 1 is spelled "eins" in the step
// instead.
const char* const kDeOnes[] = {"", "ein", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"};
// Indexed by the value minus ten: kDeTeens[tu - 10] for 10 to 19.
const char* const kDeTeens[] = {"zehn",     "elf",      "zwölf",    "dreizehn", "vierzehn",
                                "fünfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
// Indexed by the tens digit. From twenty on, the units word comes first, joined by "und": 34 gives
// "vier" + "und" + "dreißig".
const char* const kDeTens[] = {"",        "zehn",    "zwanzig", "dreißig", "vierzig",
                               "fünfzig", "sechzig", "siebzig", "achtzig", "neunzig"};
// Ordinal stems below twenty; from twenty on the stem is the cardinal with "st".
const char* const kDeSmallOrdinals[] = {"",          "erst",      "zweit",     "dritt",     "viert",
                                        "fünft",     "sechst",    "siebt",     "acht",      "neunt",
                                        "zehnt",     "elft",      "zwölft",    "dreizehnt", "vierzehnt",
                                        "fünfzehnt", "sechzehnt", "siebzehnt", "achtzehnt", "neunzehnt"};

// Below a million a number is one word; "Million" and "Milliarde" stand apart. open: inside a word.
NumberReading germanReading(bool ordinal) {
    NumberReading r;
    // Fifteen digits are five groups of three, so the largest scale the step names is scale 4,
    // "Billion".
    r.maxDigits = 15;
    r.digits = asciiDigits();
    // remaining is the number of digits after d. remaining % 3 picks the hundreds (2), tens (1) or
    // units (0) place of a group, and remaining / 3 gives the group's scale. Trace of 1234: 1
    // (remaining 3) gives "ein" + "tausend", 2 gives "zweihundert", 3 is held as tens, and 4 gives
    // "vierunddreißig".
    r.step = [ordinal](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        // Appends a piece glued to the word being built. It adds a space only when a stand-alone
        // scale word closed the last word (open is 0) and something was already written. Empty
        // pieces add nothing, which keeps zero digits silent.
        const auto part = [&](const std::string& w) {
            if (w.empty()) return;
            if (!n.open && n.any) s.output += ' ';
            s.output += w;
            n.any = 1;
            n.open = 1;
        };
        // Always starts with a space and closes the word, so scale names stand apart and the next
        // piece is separated too: "zwei Millionen dreitausend".
        const auto word = [&](const std::string& w) {
            s.output += ' ';
            s.output += w;
            n.open = 0;
        };
        switch (remaining % 3) {
            case 2:
                if (d) {
                    part(std::string(kDeOnes[d]) + "hundert");
                    n.groupNonZero = 1;
                }
                break;
            case 1:
                // The tens digit is only remembered, because German speaks it after the units
                // digit.
                n.tens = d;
                if (d) n.groupNonZero = 1;
                break;
            default: {
                // The value of the group's last two digits: pending tens 3 and d = 4 give 34.
                const int tu = c.tens * 10 + d;
                const int scale = remaining / 3;
                // True only when the whole group is exactly 1 (no hundreds, no tens); only then
                // does a scale take its singular: "eine Million", but "einundzwanzig Millionen".
                const bool one = !c.groupNonZero && tu == 1;
                std::string w;
                if (ordinal && remaining == 0 && tu < 20) {
                    // "hundert" and "tausend" take "st": "einhundertst".
                    w = tu ? kDeSmallOrdinals[tu] : "st";
                } else if (tu == 1) {
                    // A final 1 is "eins" ("einhunderteins"). Before "tausend" it is "ein". Before
                    // a million or more it is "eine" only if the group is exactly 1, so 101000000
                    // gives "einhundertein Millionen".
                    w = scale == 0 ? "eins" : (scale >= 2 && one ? "eine" : "ein");
                } else if (tu < 10) {
                    w = kDeOnes[tu];
                } else if (tu < 20) {
                    w = kDeTeens[tu - 10];
                } else {
                    w = (d ? std::string(kDeOnes[d]) + "und" : std::string()) + kDeTens[c.tens];
                    if (ordinal && remaining == 0) w += "st";
                }
                // An ordinal ending in a zero units digit adds its "st" straight to the last word,
                // even after a separate scale name: "einhundertst", "eine Millionst".
                // ordinalStemsOf later joins the latter into one word.
                if (ordinal && remaining == 0 && tu == 0) {
                    s.output += w;
                } else {
                    part(w);
                }
                // Scale names are added only for a group with a non-zero digit, so the zeros of
                // 2000000 give no "tausend". 100000 still gets it, because its hundreds digit
                // marked the group: "einhunderttausend".
                if (c.groupNonZero || tu > 0) {
                    // "tausend" is glued on with part, which keeps numbers below a million as one
                    // word.
                    if (scale == 1) part("tausend");
                    if (scale == 2) word(one ? "Million" : "Millionen");
                    if (scale == 3) word(one ? "Milliarde" : "Milliarden");
                    if (scale == 4) word(one ? "Billion" : "Billionen");
                }
                // Cleared after each group so the next group starts with no pending tens and no
                // non-zero mark.
                n.tens = 0;
                n.groupNonZero = 0;
            }
        }
        return s;
    };
    return r;
}

}  // namespace

LanguageNumbers numbers() {
    // Groups of thousands are set apart by full stops or by (thin, no-break) spaces: "10.000", "10 000".
    return readsRunsWhole(
        {germanReading(false), "null", "minus", {thousandsGrouping({"."}), spaceGrouping()}}, {"."},
        {",", "."});
}

NumberReading ordinalStems() {
    return germanReading(true);
}

Fst digitWords() {
    return spelledDigits({"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"});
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

Fst countWords(const std::string& one) {
    // Only the exact run "1" takes `one`; runs such as "01" or "10" go through integerWords, so
    // the two branches never both match.
    return unite({cross("1", one), compose(difference(plus(asciiDigit()), accept("1")), integerWords())});
}

// A number that ends on millions or more is one word as an ordinal: "zwei Millionen" becomes
// "zweimillionst", "eine Milliarde" "einmilliardst".
Fst ordinalStemsOf() {
    std::vector<std::pair<std::string, std::string>> scales;
    for (const auto& [one, many, stem] :
         {std::tuple{"Million", "Millionen", "million"}, std::tuple{"Milliarde", "Milliarden", "milliard"},
          std::tuple{"Billion", "Billionen", "billion"}}) {
        // The singular entry includes "eine " because the step writes a group of exactly 1 before
        // a scale as the separate word "eine".
        scales.push_back({std::string("eine ") + one + "st", std::string("ein") + stem + "st"});
        // The plural entry starts with the space that word() puts before the scale name, so
        // replacing it glues the scale to the number before: "zwei Millionenst" becomes
        // "zweimillionst".
        scales.push_back({std::string(" ") + many + "st", std::string(stem) + "st"});
    }
    const Fst anyText = star(anyByteExcept(""));
    std::vector<std::string> written;
    for (const auto& [w, spoken] : scales) written.push_back(w);
    // The first branch passes through unchanged any text that does not end in one of the written
    // forms; the second rewrites that ending. Cutting those endings out of the first branch gives
    // each input only one output.
    const Fst rewrite =
        unite({difference(anyText, concat({anyText, oneOf(written)})), concat({anyText, table(scales)})});
    return optimize(compose(digitMachine(ordinalStems()), rewrite));
}

// 1100 to 1999 by hundreds ("neunzehnhundertfünf"), the others as cardinals.
Fst yearWords() {
    const Fst digit = asciiDigit();
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // Two digits "11" to "19", read as cardinals ("elf" to "neunzehn").
    const Fst century = compose(concat({accept("1"), nonZero}), integerWords());
    // The last two digits: "00" says nothing ("neunzehnhundert"), "05" drops its zero
    // ("neunzehnhundertfünf"), "01" gives "eins", and a pair with a non-zero first digit is read
    // whole.
    const Fst rest = unite({remove("00"), compose(concat({remove("0"), nonZero}), integerWords()),
                            compose(concat({nonZero, digit}), integerWords())});
    const Fst byHundreds = concat({century, insert("hundert"), rest});
    // Every plainNumber(4, false) run except a 1 followed by a non-zero digit and two more digits.
    // "1066" has 0 second and reads "eintausendsechsundsechzig"; "2025" is read as a cardinal.
    const Fst others = compose(
        difference(plainNumber(4, false), concat({accept("1"), nonZero, digit, digit})), integerWords());
    return unite({byHundreds, others});
}

Fst deWordContext(const std::vector<std::string>& written) {
    std::vector<Fst> words;
    for (const std::string& w : written) {
        words.push_back(nameToken(accept(w)));
        // A leading "ü", two bytes in UTF-8, is swapped for "Ü". Every other word must start with
        // a lower-case ASCII letter for the byte shift by 'a' - 'A' to give its capital.
        std::string capital = w;
        if (capital.rfind("\u00FC", 0) == 0)
            capital.replace(0, 2, "\u00DC");
        else
            capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        words.push_back(nameToken(accept(capital)));
    }
    // The space after the word is kept as it is, so the context covers the word and one following
    // space.
    return concat({unite(words), cross(" ", " ")});
}

namespace {

// Stems of the ein-words: einWordContext takes them bare, enEndingContext with the endings "en",
// "em", "er" and "es".
const char* const kDeEinWords[] = {"ein", "kein", "mein", "dein", "sein", "ihr", "unser", "euer"};

}  // namespace

Fst enEndingContext() {
    std::vector<std::string> written = {"am",    "im",     "vom", "zum", "zur", "beim", "vorm", "hinterm",
                                        "überm", "unterm", "dem", "den", "des", "ab",   "bis",  "seit"};
    // Articles and pronouns ending in -en, -em, -er or -es of the ein-words, and -en or -em of the
    // der-words: "seinen 100. Geburtstag", "einem 3. Versuch", "diesen 2. Platz".
    for (const char* stem : kDeEinWords) {
        // Gives "einen", "keinem", "ihrer", "unseres" and so on; "euer" only yields "eueren", so
        // the shortened forms are added below.
        for (const char* ending : {"en", "em", "er", "es"}) written.push_back(std::string(stem) + ending);
    }
    written.push_back("euren");
    written.push_back("eurem");
    written.push_back("eurer");
    written.push_back("eures");
    // The der-word stems take only "-en" and "-em" here: "diesen", "jedem", "allen".
    for (const char* stem : {"dies", "jen", "jed", "welch", "all"}) {
        for (const char* ending : {"en", "em"}) written.push_back(std::string(stem) + ending);
    }
    // After a preposition "der" is the dative or genitive of a feminine noun: "in der 3. Runde".
    const Fst prepositionDer =
        concat({deWordContext({"in",       "an",    "auf",   "vor",   "hinter", "über", "unter", "neben",
                               "zwischen", "mit",   "von",   "zu",    "bei",    "aus",  "nach",  "seit",
                               "während",  "wegen", "trotz", "außer", "ab",     "bis"}),
                nameToken(accept("der")), cross(" ", " ")});
    // A bare "der" counts here only after one of the prepositions, and only in lower case; on its
    // own it is in eEndingContext, which asks for "-e".
    return unite({deWordContext(written), prepositionDer});
}

Fst eEndingContext() {
    // "der", "die", "das", plus "-er", "-e" and "-es" on the stems: "dieser", "jene", "jedes",
    // "welche".
    std::vector<std::string> written = {"der", "die", "das"};
    for (const char* stem : {"dies", "jen", "jed", "welch"}) {
        for (const char* ending : {"er", "e", "es"}) written.push_back(std::string(stem) + ending);
    }
    return deWordContext(written);
}

Fst einWordContext() {
    // The bare ein-words, as written and with a capital ("Ein", "Sein").
    return deWordContext(std::vector<std::string>(std::begin(kDeEinWords), std::end(kDeEinWords)));
}

// Neuter nouns an ordinal often counts, compounds ending in one of them ("Kinderzimmer", "Krankenhaus"),
// the diminutives ("Häuschen", "Büchlein"; "-chen" after a vowel is no diminutive: "Kuchen", "Knochen"), and
// the endings that are neuter where the noun is not feminine ("Ergebnis", "Museum", "Dokument"); the noun
// after a bare ein-word is never feminine.
Fst neuterNoun() {
    const char* const spaces = " \t\n\r\f\v";
    // Any run of trailing punctuation is allowed after a match, so "Kapitel." and "Haus," count.
    const Fst tail = star(byteSet({'.', ',', ';', ':', '!', '?', '"', '\'', ')'}));
    const Fst listed =
        oneOf({"Mal",        "Jahr",        "Kind",      "Enkelkind",   "Jubiläum",  "Spiel",     "Tor",
               "Album",      "Buch",        "Semester",  "Quartal",     "Kapitel",   "Rennen",    "Treffen",
               "Level",      "Programm",    "Gesetz",    "Konzert",     "Turnier",   "Lied",      "Werk",
               "Leben",      "Jahrhundert", "Jahrzehnt", "Jahrtausend", "Mitglied",  "Stockwerk", "Geschoss",
               "Haus",       "Auto",        "Land",      "Projekt",     "Team",      "Zimmer",    "Rad",
               "Fahrrad",    "Zeichen",     "Ende",      "Wochenende",  "Stück",     "Bild",      "Foto",
               "Video",      "Gespräch",    "Angebot",   "Paar",        "Heft",      "Bett",      "Fenster",
               "Gebäude",    "Zuhause",     "Amt",       "Unternehmen", "Verfahren", "Interview", "Glas",
               "Instrument", "Stadion",     "Gebiet",    "Mittel",      "Ziel",      "Datum"});
    // Heads are lower case and need at least one byte before them. A compound such as
    // "Kinderzimmer" matches through them, while the noun alone matches only as listed, with its
    // capital.
    const Fst compoundHead =
        oneOf({"zimmer",  "haus",     "spiel",   "jahr",  "kind",     "buch",     "auto",     "rad",
               "werk",    "stück",    "bild",    "lied",  "gesetz",   "programm", "konzert",  "turnier",
               "treffen", "semester", "quartal", "album", "jubiläum", "projekt",  "gespräch", "angebot"});
    const Fst word = star(anyByteExcept(spaces));
    // A diminutive ends either in "chen" after a byte that is neither whitespace nor a vowel
    // letter ("Häuschen", not "Kuchen"), or in "lein" after any non-space byte.
    const Fst diminutive =
        concat({word, unite({concat({anyByteExcept(" \t\n\r\f\vaeiouyAEIOUY"), accept("chen")}),
                             concat({anyByteExcept(spaces), accept("lein")})})});
    // At least one byte must come before the ending; "Moment" and "Zement" are cut out even though
    // they end in "ment".
    const Fst byEnding =
        difference(concat({anyByteExcept(spaces), word, oneOf({"nis", "ium", "eum", "rum", "äum", "ment"})}),
                   oneOf({"Moment", "Zement"}));
    return concat(
        {unite({listed, concat({anyByteExcept(spaces), word, compoundHead}), diminutive, byEnding}), tail});
}

}  // namespace textnorm::grammars::de
