#include "TextNorm/grammars/numbers.hpp"

#include <map>
#include <queue>
#include <tuple>

#include "TextNorm/lib/utf8.hpp"

namespace textnorm::grammars {
namespace {

using ::fst::StdArc;
using Weight = ::fst::TropicalWeight;

void addPath(Fst& f, int from, int to, const std::string& in, const std::string& out) {
    const std::size_t n = in.size() > out.size() ? in.size() : out.size();
    if (n == 0) {
        f.AddArc(from, StdArc(0, 0, Weight::One(), to));
        return;
    }
    int state = from;
    for (std::size_t i = 0; i < n; ++i) {
        const int il = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
        const int ol = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
        const int next = i + 1 == n ? to : f.AddState();
        f.AddArc(state, StdArc(il, ol, Weight::One(), next));
        state = next;
    }
}

std::string utf8(char32_t c) {
    std::string s;
    textnorm::text::appendUtf8(s, c);
    return s;
}

// Writes words separated by single spaces.
struct Words {
    std::string& out;
    NumberContext& ctx;
    void operator()(const std::string& word) {
        if (word.empty()) return;
        if (ctx.any) out += ' ';
        out += word;
        ctx.any = 1;
    }
};

// Writes words with no space between them (Japanese, Chinese).
struct Glued {
    std::string& out;
    NumberContext& ctx;
    void operator()(const std::string& word) {
        out += word;
        if (!word.empty()) ctx.any = 1;
    }
};

// Digit runs go on through the language's own separators and through the spaces people type between
// groups (ordinary, no-break, thin, narrow no-break and ideographic), so that a run is read whole or
// not at all.
LanguageNumbers readsRunsWhole(LanguageNumbers numbers, std::vector<std::string> groupSeparators,
                               std::vector<std::string> decimalSeparators) {
    numbers.groupSeparators = std::move(groupSeparators);
    numbers.decimalSeparators = std::move(decimalSeparators);
    numbers.spaceSeparators = {" ", "\u00A0", "\u2009", "\u202F", "\u3000"};
    return numbers;
}

}  // namespace

std::vector<std::vector<std::string>> asciiDigits() {
    std::vector<std::vector<std::string>> d(10);
    for (int i = 0; i < 10; ++i) d[static_cast<std::size_t>(i)] = {std::string(1, static_cast<char>('0' + i))};
    return d;
}

std::vector<std::vector<std::string>> asciiDigitsAnd(char32_t zero) {
    auto d = asciiDigits();
    for (int i = 0; i < 10; ++i) d[static_cast<std::size_t>(i)].push_back(utf8(zero + static_cast<char32_t>(i)));
    return d;
}

Grouping thousandsGrouping(std::vector<std::string> separators) {
    return {std::move(separators), [](int remaining) { return remaining > 0 && remaining % 3 == 0; }};
}

Fst digitMachine(const NumberReading& reading, const Grouping* grouping) {
    Fst f;
    const int root = f.AddState();
    f.SetStart(root);
    const int accept = f.AddState();
    f.SetFinal(accept, Weight::One());
    const auto finish = [&](const NumberContext& c) {
        if (reading.finish) return reading.finish(c);
        return std::vector<std::pair<std::string, std::string>>{{"", ""}};
    };

    for (int length = 1; length <= reading.maxDigits; ++length) {
        std::map<std::pair<int, NumberContext>, int> states;
        std::queue<std::pair<int, NumberContext>> pending;
        const auto stateOf = [&](int position, const NumberContext& c) {
            const auto key = std::make_pair(position, c);
            const auto found = states.find(key);
            if (found != states.end()) return found->second;
            const int s = f.AddState();
            states.emplace(key, s);
            pending.push(key);
            return s;
        };
        states.emplace(std::make_pair(0, NumberContext{}), root);
        pending.push({0, NumberContext{}});
        while (!pending.empty()) {
            const auto [position, context] = pending.front();
            pending.pop();
            const int from = states.at({position, context});
            if (position == length) {
                for (const auto& [in, out] : finish(context)) addPath(f, from, accept, in, out);
                continue;
            }
            const int remaining = length - 1 - position;
            const bool needsSeparator = grouping && grouping->separatorAfter(remaining);
            for (int digit = position == 0 ? 1 : 0; digit <= 9; ++digit) {
                const DigitStep step = reading.step(context, remaining, digit, position == 0);
                const int to = stateOf(position + 1, step.next);
                int target = to;
                if (needsSeparator) target = f.AddState();
                for (const auto& spelling : reading.digits[static_cast<std::size_t>(digit)]) {
                    addPath(f, from, target, spelling, step.output);
                }
                if (needsSeparator) {
                    for (const auto& sep : grouping->separators) addPath(f, target, to, sep, "");
                }
            }
        }
    }
    return optimize(f);
}

namespace {

// Writes each digit as its ASCII digit, whatever its spelling.
NumberReading copyOf(const NumberReading& reading) {
    NumberReading copy;
    copy.maxDigits = reading.maxDigits;
    copy.digits = reading.digits;
    copy.step = [](const NumberContext& c, int, int d, bool) {
        return DigitStep{std::string(1, static_cast<char>('0' + d)), c};
    };
    return copy;
}

}  // namespace

Fst cardinalDigits(const LanguageNumbers& numbers) {
    const NumberReading copy = copyOf(numbers.cardinal);
    std::vector<Fst> parts;
    std::vector<Fst> zeros;
    for (const auto& spelling : copy.digits[0]) zeros.push_back(cross(spelling, "0"));
    parts.push_back(unite(zeros));
    parts.push_back(digitMachine(copy));
    for (const auto& g : numbers.groupings) parts.push_back(digitMachine(copy, &g));
    return optimize(unite(parts));
}

Fst cardinalWords(const LanguageNumbers& numbers) {
    NumberReading ascii = numbers.cardinal;
    ascii.digits = asciiDigits();
    return optimize(unite({cross("0", numbers.zero), digitMachine(ascii)}));
}

// ---------------------------------------------------------------------------------------------- English

namespace {

const char* const kEnOnes[] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
const char* const kEnTeens[] = {"ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                                "eighteen", "nineteen"};
const char* const kEnTens[] = {"", "ten", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
const char* const kEnScales[] = {"", "thousand", "million", "billion", "trillion"};
const char* const kEnOnesOrdinal[] = {"", "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth",
                                      "ninth"};
const char* const kEnTeensOrdinal[] = {"tenth", "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth",
                                       "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
const char* const kEnTensOrdinal[] = {"", "tenth", "twentieth", "thirtieth", "fortieth", "fiftieth", "sixtieth",
                                      "seventieth", "eightieth", "ninetieth"};

std::string enTwo(int n) {
    if (n < 10) return kEnOnes[n];
    if (n < 20) return kEnTeens[n - 10];
    return std::string(kEnTens[n / 10]) + (n % 10 ? std::string(" ") + kEnOnes[n % 10] : "");
}

std::string enTwoOrdinal(int n) {
    if (n < 10) return kEnOnesOrdinal[n];
    if (n < 20) return kEnTeensOrdinal[n - 10];
    if (n % 10 == 0) return kEnTensOrdinal[n / 10];
    return std::string(kEnTens[n / 10]) + " " + kEnOnesOrdinal[n % 10];
}

NumberReading englishReading(bool ordinal) {
    NumberReading r;
    r.maxDigits = 12;
    r.digits = asciiDigits();
    r.step = [ordinal](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        Words emit{s.output, s.next};
        switch (remaining % 3) {
            case 2:
                if (d) {
                    emit(kEnOnes[d]);
                    emit("hundred");
                    s.next.groupNonZero = 1;
                }
                break;
            case 1:
                s.next.tens = d;
                if (d) s.next.groupNonZero = 1;
                break;
            default: {
                const int tu = c.tens * 10 + d;
                if (ordinal && remaining == 0) {
                    // Without a last pair the number ends on "hundred", "thousand", ...: add "th".
                    if (tu) {
                        emit(enTwoOrdinal(tu));
                    } else {
                        s.output += "th";
                    }
                } else {
                    if (tu) {
                        emit(enTwo(tu));
                        s.next.groupNonZero = 1;
                    }
                    if (remaining > 0 && s.next.groupNonZero) emit(kEnScales[remaining / 3]);
                }
                s.next.tens = 0;
                s.next.groupNonZero = 0;
            }
        }
        return s;
    };
    return r;
}

}  // namespace

LanguageNumbers englishNumbers() {
    return readsRunsWhole({englishReading(false), "zero", "minus", {thousandsGrouping({","})}}, {","}, {".", ","});
}

NumberReading englishOrdinalWords() { return englishReading(true); }

NumberReading englishOrdinalDigits() {
    NumberReading r;
    r.maxDigits = 12;
    r.digits = asciiDigits();
    // extra: the last two digits, which choose the suffix.
    r.step = [](const NumberContext& c, int, int d, bool) {
        NumberContext next = c;
        next.extra = (c.extra % 10) * 10 + d;
        return DigitStep{std::string(1, static_cast<char>('0' + d)), next};
    };
    r.finish = [](const NumberContext& c) {
        const int tu = c.extra;
        std::string suffix = "th";
        if (tu / 10 != 1) {
            if (tu % 10 == 1) suffix = "st";
            if (tu % 10 == 2) suffix = "nd";
            if (tu % 10 == 3) suffix = "rd";
        }
        return std::vector<std::pair<std::string, std::string>>{{suffix, ""}};
    };
    return r;
}

// ----------------------------------------------------------------------------------------------- German

LanguageNumbers germanNumbers() {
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

// ---------------------------------------------------------------------------------------------- Spanish

LanguageNumbers spanishNumbers() {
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

// ----------------------------------------------------------------------------------------------- French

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

LanguageNumbers frenchNumbers() {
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

// ------------------------------------------------------------------------------------------------ Hindi

LanguageNumbers hindiNumbers() {
    static const char* const words[100] = {
        "",        "एक",      "दो",      "तीन",     "चार",      "पाँच",     "छह",      "सात",      "आठ",       "नौ",
        "दस",      "ग्यारह",   "बारह",    "तेरह",    "चौदह",     "पंद्रह",    "सोलह",     "सत्रह",     "अठारह",    "उन्नीस",
        "बीस",     "इक्कीस",   "बाईस",    "तेईस",    "चौबीस",    "पच्चीस",   "छब्बीस",    "सत्ताईस",   "अट्ठाईस",   "उनतीस",
        "तीस",     "इकतीस",   "बत्तीस",   "तैंतीस",   "चौंतीस",    "पैंतीस",    "छत्तीस",    "सैंतीस",    "अड़तीस",    "उनतालीस",
        "चालीस",   "इकतालीस", "बयालीस",  "तैंतालीस", "चवालीस",   "पैंतालीस",  "छियालीस",  "सैंतालीस",  "अड़तालीस",  "उनचास",
        "पचास",    "इक्यावन",  "बावन",    "तिरपन",   "चौवन",     "पचपन",     "छप्पन",     "सत्तावन",   "अट्ठावन",   "उनसठ",
        "साठ",     "इकसठ",    "बासठ",    "तिरसठ",   "चौंसठ",     "पैंसठ",     "छियासठ",   "सड़सठ",     "अड़सठ",     "उनहत्तर",
        "सत्तर",    "इकहत्तर",  "बहत्तर",   "तिहत्तर",  "चौहत्तर",   "पचहत्तर",   "छिहत्तर",   "सतहत्तर",   "अठहत्तर",   "उन्यासी",
        "अस्सी",    "इक्यासी",  "बयासी",   "तिरासी",  "चौरासी",    "पचासी",    "छियासी",   "सत्तासी",   "अट्ठासी",   "नवासी",
        "नब्बे",    "इक्यानबे", "बानबे",   "तिरानबे", "चौरानबे",   "पंचानबे",   "छियानबे",  "सत्तानबे",  "अट्ठानबे",  "निन्यानबे"};
    // Indian grouping: hundreds, then pairs of digits for thousand, lakh, crore and arab.
    const auto isUnit = [](int remaining) { return remaining == 0 || (remaining >= 3 && remaining % 2 == 1); };
    NumberReading r;
    r.maxDigits = 11;
    r.digits = asciiDigitsAnd(U'\u0966');
    r.step = [isUnit](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        Words emit{s.output, n};
        if (remaining == 2) {
            if (d) {
                emit(words[d]);
                emit("सौ");
            }
        } else if (!isUnit(remaining)) {
            n.tens = d;
        } else {
            const int tu = c.tens * 10 + d;
            if (tu) {
                emit(words[tu]);
                if (remaining == 3) emit("हज़ार");
                if (remaining == 5) emit("लाख");
                if (remaining == 7) emit("करोड़");
                if (remaining == 9) emit("अरब");
            }
            n.tens = 0;
        }
        return s;
    };
    Grouping indian{{","}, [](int remaining) { return remaining == 3 || (remaining > 3 && remaining % 2 == 1); }};
    return readsRunsWhole({r, "शून्य", "ऋण", {indian}}, {","}, {".", ","});
}

// ---------------------------------------------------------------------------------- Japanese, Chinese

namespace {

// Written without spaces: "マイナス五", "负五"; a run of digits goes on through commas and full stops,
// ASCII or full-width.
LanguageNumbers unspaced(LanguageNumbers numbers) {
    numbers.minusJoiner = "";
    return readsRunsWhole(std::move(numbers), {",", "\uFF0C"}, {".", "\uFF0E"});
}

}  // namespace

LanguageNumbers japaneseNumbers() {
    static const char* const digits[] = {"", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    static const char* const units[] = {"", "十", "百", "千"};
    static const char* const scales[] = {"", "万", "億"};
    NumberReading r;
    r.maxDigits = 12;
    r.digits = asciiDigitsAnd(U'\uFF10');
    r.step = [](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        Glued emit{s.output, n};
        const int pos = remaining % 4;
        if (d) {
            // One before ten, hundred and thousand goes unsaid.
            emit(pos > 0 && d == 1 ? units[pos] : std::string(digits[d]) + units[pos]);
            n.groupNonZero = 1;
        }
        if (pos == 0) {
            if (remaining > 0 && n.groupNonZero) emit(scales[remaining / 4]);
            n.groupNonZero = 0;
        }
        return s;
    };
    return unspaced({r, "零", "マイナス", {thousandsGrouping({",", "\uFF0C"})}});
}

// --------------------------------------------------------------------------------------------- Chinese

LanguageNumbers chineseNumbers() {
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
    return unspaced({r, "零", "负", {thousandsGrouping({",", "\uFF0C"})}});
}

}  // namespace textnorm::grammars
