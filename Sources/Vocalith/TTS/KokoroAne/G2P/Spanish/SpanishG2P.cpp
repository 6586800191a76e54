/*
 * Turns Spanish text into a phone string. phonemize normalizes quotes and apostrophes, and
 * tokenize splits the text into words and punctuation, spelling out digits as cardinals, ordinals,
 * degrees or digit-by-digit codes. Each word then gets a stress class from fixed word lists,
 * except that a function word at the end or before a pause keeps full stress. Acronyms are
 * spelled, primary words are looked up in the lexicon, and the rest go through the word rules.
 * Every result then passes applyAllophones, with the last phone carried across words until a pause
 * resets it. assimilate rewrites the previous word's final phone, and join lays out the spacing
 * around punctuation.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"

#include <unicode/uchar.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

using Set = std::unordered_set<std::string>;

// Words rendered with Stress::none, meaning no mark, unless they end the text or come before a
// pause mark.
const Set& unstressedWords() {
    static const Set set{"de", "la",  "el",  "en", "que", "y",  "los", "a",   "las", "se",   "del", "con",
                         "su", "por", "o",   "al", "sus", "si", "lo",  "le",  "sin", "tras", "e",   "quien",
                         "u",  "nos", "mis", "me", "te",  "mi", "tu",  "tus", "les", "os"};
    return set;
}

// Words rendered with a secondary mark only, under the same exception as the unstressed list.
const Set& secondaryWords() {
    static const Set set{"para",   "como",     "entre",   "pero",    "cuando",   "sobre", "desde",
                         "hacia",  "hasta",    "quienes", "bajo",    "aunque",   "donde", "mientras",
                         "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante",  "cuanto"};
    return set;
}

// Months, and nouns an ordinal counts, before which "°" stands for the ordinal mark.
const Set& spanishMonthNames() {
    // Compared after only the first ASCII letter of the following word is lower-cased, so "Mayo"
    // matches.
    static const Set names = {"enero",   "febrero",   "marzo",    "abril",      "mayo",
                              "junio",   "julio",     "agosto",   "septiembre", "setiembre",
                              "octubre", "noviembre", "diciembre"};
    return names;
}

// Nouns after "N° " that make the sign an ordinal in its shortened form. They are matched as
// written, without any case folding.
const Set& spanishDegreeOrdinalNouns() {
    static const Set nouns = {"piso",      "lugar",       "puesto",    "año",      "grado",   "curso",
                              "nivel",     "aniversario", "capítulo",  "día",      "siglo",   "semestre",
                              "trimestre", "premio",      "intento",   "turno",    "período", "periodo",
                              "congreso",  "festival",    "encuentro", "concurso", "tiempo",  "set",
                              "partido",   "paso",        "round",     "cuarto",   "ciclo",   "volumen"};
    return nouns;
}

// A function word before one of these keeps primary stress. In phonemize, each of them also clears
// the previous phone, so the next word starts as if after silence.
const Set& pauseMarks() {
    static const Set set{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return set;
}

// join removes the spaces before these, so they stick to the word on their left.
const Set& attachLeft() {
    static const Set set{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
    return set;
}

// join adds no space after these, so they stick to the word on their right.
const Set& attachRight() {
    static const Set set{"¿", "¡", "(", "«", "“"};
    return set;
}

// Used by spell for the names and by isAcronym as the alphabet: a word with any character outside
// these keys is never an acronym.
const std::unordered_map<std::string, std::string>& letterNames() {
    static const std::unordered_map<std::string, std::string> table{
        {"a", "a"},     {"b", "be"},      {"c", "ce"},  {"d", "de"},   {"e", "e"},   {"f", "efe"},
        {"g", "ge"},    {"h", "ache"},    {"i", "i"},   {"j", "jota"}, {"k", "ka"},  {"l", "ele"},
        {"m", "eme"},   {"n", "ene"},     {"ñ", "eñe"}, {"o", "o"},    {"p", "pe"},  {"q", "cu"},
        {"r", "ere"},   {"s", "ese"},     {"t", "te"},  {"u", "u"},    {"v", "uve"}, {"w", "uvedoble"},
        {"x", "equis"}, {"y", "igriega"}, {"z", "zeta"}};
    return table;
}

// After one of these phones, or after a pause, b, d and ɡ stay stops.
constexpr std::u32string_view nasals = U"mnɲŋ";
// The phones before which d and ɡ soften. Besides the plain vowels, it holds ɛ and the diphthong
// renderings from the word rules.
constexpr std::u32string_view vocalicPhones = U"aeiouɛIAWOɪʊ";

bool in(std::u32string_view set, char32_t c) {
    return set.find(c) != std::u32string_view::npos;
}

bool isStressMark(char32_t c) {
    return c == U'ˈ' || c == U'ˌ';
}

// Punctuation keeps its own kind so that phonemize passes it through without phones.
enum class ItemKind { word, acronym, punctuation };

struct Item {
    ItemKind kind;
    // Lower-cased text is used for the word lists, the main lexicon and the rules; `original` keys
    // the case-sensitive lexicon and decides isAcronym.
    std::string text;      // the lower-cased word, or the punctuation character
    std::string original;  // the word as written
    SpanishG2P::Stress stress;
};

// Output fragments in order. isWord picks join's spacing: words always get a trailing space,
// punctuation depends on its side.
struct Piece {
    bool isWord;
    std::string text;
};

// The last piece's final scalar replaced: nasal place and d before a vowel across the join.
void assimilate(std::string& piece, char32_t first) {
    // Only three changes are made, each to the last scalar alone: n before p or b becomes m, n
    // before ɡ or x becomes ŋ, and d before a plain vowel becomes ð. For example, "un beso"
    // becomes "um" + "bˈeso". Any other ending is left unchanged.
    std::u32string s = TtsText::scalars(piece);
    if (s.empty()) return;
    char32_t& last = s.back();
    if (last == U'n' && (first == U'p' || first == U'b'))
        last = U'm';
    else if (last == U'n' && (first == U'ɡ' || first == U'x'))
        last = U'ŋ';
    else if (last == U'd' && in(U"aeiou", first))
        last = U'ð';
    else
        return;
    piece = TtsText::utf8(s);
}

// Adds one space after each word and after most punctuation. It pulls attachLeft marks onto the
// word before them and keeps attachRight marks on the word after them. Then it trims both ends,
// and text of spaces only gives "".
std::string join(const std::vector<Piece>& pieces) {
    std::string out;
    for (const Piece& piece : pieces) {
        // A word that folded away to nothing leaves no trace, not a second space.
        if (piece.text.empty()) continue;
        if (piece.isWord) {
            out += piece.text + " ";
        } else if (attachLeft().count(piece.text) != 0) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += piece.text + " ";
        } else if (attachRight().count(piece.text) != 0) {
            out += piece.text;
        } else {
            out += piece.text + " ";
        }
    }
    const size_t first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = out.find_last_not_of(" \t");
    return out.substr(first, last - first + 1);
}

// Words of 1 to 999; `apocope` gives "un" and "veintiún" for a last "uno", as before "mil" and "millones".
void hundreds(int n, bool apocope, std::vector<std::string>& words) {
    static const char* const units[] = {
        "",           "uno",        "dos",        "tres",         "cuatro",      "cinco",      "seis",
        "siete",      "ocho",       "nueve",      "diez",         "once",        "doce",       "trece",
        "catorce",    "quince",     "dieciséis",  "diecisiete",   "dieciocho",   "diecinueve", "veinte",
        "veintiuno",  "veintidós",  "veintitrés", "veinticuatro", "veinticinco", "veintiséis", "veintisiete",
        "veintiocho", "veintinueve"};
    static const char* const tens[] = {"",          "",        "",        "treinta", "cuarenta",
                                       "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
    static const char* const hundredsWords[] = {
        "",           "ciento",      "doscientos",  "trescientos", "cuatrocientos",
        "quinientos", "seiscientos", "setecientos", "ochocientos", "novecientos"};
    if (n == 100) {
        words.push_back("cien");
        return;
    }
    if (n >= 100) words.push_back(hundredsWords[n / 100]);
    const int rest = n % 100;
    if (rest == 0) return;
    if (rest < 30) {
        words.push_back(units[rest]);
    } else {
        words.push_back(tens[rest / 10]);
        if (rest % 10 != 0) {
            words.push_back("y");
            words.push_back(units[rest % 10]);
        }
    }
    // The apocope rule looks only at the last word, so "treinta y uno" becomes "treinta y un".
    if (apocope && words.back() == "uno") words.back() = "un";
    if (apocope && words.back() == "veintiuno") words.back() = "veintiún";
}

// Words of 1 to 999,999 ("mil", not "un mil").
void thousands(int n, bool apocope, std::vector<std::string>& words) {
    // 1000 to 1999 read as a bare "mil". Higher thousands always take apocope: 21000 gives
    // "veintiún mil". The last three digits follow the caller's choice.
    if (n >= 1000) {
        if (n / 1000 > 1) hundreds(n / 1000, true, words);
        words.push_back("mil");
    }
    if (n % 1000 != 0) hundreds(n % 1000, apocope, words);
}

}  // namespace

// Accepts any characters ICU reads as decimal digits, and returns nothing if any character is not
// one. A run with a leading zero, or longer than maxNumberDigits, is read one digit per word:
// "007" gives "cero cero siete".
std::vector<std::string> SpanishG2P::numberWords(std::string_view digits) {
    std::u32string run;
    for (const char32_t c : TtsText::scalars(digits)) {
        if (u_charDigitValue(static_cast<UChar32>(c)) < 0) return {};
        run.push_back(c);
    }
    if (run.empty()) return {};
    std::vector<std::string> words;
    // A run with a leading zero or too long to be a quantity is read digit by digit, as one reads a code.
    if (run.size() > maxNumberDigits ||
        (run.size() > 1 && u_charDigitValue(static_cast<UChar32>(run.front())) == 0)) {
        if (run.size() == 1) return {"cero"};
        for (const char32_t digit : run) words.push_back(numberWords(TtsText::utf8(digit)).front());
        return words;
    }
    uint64_t value = 0;
    for (const char32_t digit : run)
        value = value * 10 + static_cast<uint64_t>(u_charDigitValue(static_cast<UChar32>(digit)));
    if (value == 0) return {"cero"};
    // Uses the long scale: billions are the digits above 10^12, millions the next six, and rest
    // the last six. For 2,500,000, this gives millions 2 and rest 500000, which reads "dos
    // millones quinientos mil".
    const uint64_t billions = value / 1000000000000, millions = value / 1000000 % 1000000,
                   rest = value % 1000000;
    if (billions == 1) {
        words.insert(words.end(), {"un", "billón"});
    } else if (billions > 1) {
        hundreds(static_cast<int>(billions), true, words);
        words.push_back("billones");
    }
    if (millions == 1) {
        words.insert(words.end(), {"un", "millón"});
    } else if (millions > 1) {
        thousands(static_cast<int>(millions), true, words);
        words.push_back("millones");
    }
    if (rest != 0) thousands(static_cast<int>(rest), false, words);
    return words;
}

// Builds on numberWords. Anything it reads as a code, or zero, is returned as the cardinal. Larger
// values get ordinal scale words and an ordinal for the last three digits. For 1001,
// numberWords("1000") gives {"mil"}, which becomes "milésimo", then "primero" is added.
std::vector<std::string> SpanishG2P::ordinalWords(std::string_view digits, OrdinalMark mark) {
    static const char* const units[] = {"",       "primero", "segundo", "tercero", "cuarto",
                                        "quinto", "sexto",   "séptimo", "octavo",  "noveno"};
    static const char* const tens[] = {
        "",           "décimo",       "vigésimo",   "trigésimo", "cuadragésimo", "quincuagésimo",
        "sexagésimo", "septuagésimo", "octogésimo", "nonagésimo"};
    static const char* const hundredsWords[] = {"",
                                                "centésimo",
                                                "ducentésimo",
                                                "tricentésimo",
                                                "cuadringentésimo",
                                                "quingentésimo",
                                                "sexcentésimo",
                                                "septingentésimo",
                                                "octingentésimo",
                                                "noningentésimo"};
    std::vector<std::string> cardinal = numberWords(digits);
    const std::u32string scalars = TtsText::scalars(digits);
    // A run read digit by digit (too long, or with a leading zero) has no ordinal.
    if (cardinal.empty() || scalars.size() > maxNumberDigits ||
        (scalars.size() > 1 && u_charDigitValue(static_cast<UChar32>(scalars.front())) == 0))
        return cardinal;
    uint64_t value = 0;
    for (const char32_t digit : scalars)
        value = value * 10 + static_cast<uint64_t>(u_charDigitValue(static_cast<UChar32>(digit)));
    if (value == 0) return cardinal;
    std::vector<std::string> words;
    // From a thousand on, the cardinal of the thousands with its last scale word made ordinal ("dos
    // milésimo", "millonésimo"), then the ordinal of the last three digits ("milésimo primero").
    size_t firstOrdinal = 0;
    // For exact millions such as 1,000,000, the "un" is removed: {"un", "millón"} becomes
    // {"millonésimo"}. firstOrdinal marks the scale word, and the cardinal words before it keep
    // their endings.
    if (value >= 1000) {
        words = numberWords(std::to_string(value - value % 1000));
        std::string& scale = words.back();
        if (words.size() >= 2 && words[words.size() - 2] == "un" &&
            (scale == "millón" || scale == "billón")) {
            words.erase(words.end() - 2);
            words.back() = words.back() == "millón" ? "millonésimo" : "billonésimo";
        } else if (scale == "mil" || scale == "millones" || scale == "billones") {
            scale = scale == "mil" ? "milésimo" : scale == "millones" ? "millonésimo" : "billonésimo";
        }
        firstOrdinal = words.size() - 1;
    }
    const uint64_t small = value % 1000;
    // Here small can be 0 only when value is at least 1000, and then words.back() is the ordinal
    // scale word.
    if (small >= 100) words.push_back(hundredsWords[small / 100]);
    const uint64_t rest = small % 100;
    // 11 and 12 have their own forms; 13 comes out as "décimo tercero".
    if (rest == 11 || rest == 12) {
        words.push_back(rest == 11 ? "undécimo" : "duodécimo");
    } else {
        if (rest >= 10) words.push_back(tens[rest / 10]);
        if (rest % 10 != 0) words.push_back(units[rest % 10]);
    }
    std::string& last = words.back();
    // The shortened form drops the final o, but only of a last "primero" or "tercero": 1 gives
    // "primer", while 2 stays "segundo".
    if (mark == OrdinalMark::shortened && (last == "primero" || last == "tercero")) last.pop_back();
    // Every ordinal word from firstOrdinal on gets a final "a": 21 becomes "vigésima primera", and
    // 2000 becomes "dos milésima".
    if (mark == OrdinalMark::feminine) {
        for (size_t i = firstOrdinal; i < words.size(); ++i) words[i].back() = 'a';
    }
    return words;
}

namespace {

// An empty view has no scalars, so look-ups past the end count as non-digits.
bool spanishIsDigit(std::string_view character) {
    return TtsText::scalars(character).size() == 1 &&
           u_charDigitValue(static_cast<UChar32>(TtsText::firstScalar(character))) >= 0;
}

bool isSpaceMark(std::string_view character) {
    return character == " " || character == "\u00A0" || character == "\u202F" || character == "\u2009";
}

// Marks between the groups of one number: "1.234.567", "12 345 678" (also with no-break and thin spaces).
bool isGroupMark(std::string_view character) {
    return character == "." || isSpaceMark(character);
}

// Plural nouns of things numbered one by one: the numbers after them are a list ("los asientos 101 102").
const Set& numberedNouns() {
    static const Set set{
        "números",      "asientos",    "plazas",    "habitaciones", "salas",    "puertas",  "páginas",
        "capítulos",    "artículos",   "secciones", "líneas",       "filas",    "columnas", "casillas",
        "mesas",        "puestos",     "vuelos",    "autobuses",    "rutas",    "códigos",  "modelos",
        "versiones",    "lotes",       "boletos",   "billetes",     "entradas", "pedidos",  "casos",
        "ejercicios",   "preguntas",   "pisos",     "plantas",      "oficinas", "aulas",    "parcelas",
        "apartamentos", "expedientes", "facturas",  "tickets",      "canales",  "carriles", "andenes",
        "vías"};
    return set;
}

// Where the digits from `start` on, with single spaces between them, end when they are numbers in a list
// rather than the groups of one ("los asientos 101 102 y 103"), else `start`: every group after the first
// could stand alone (no leading zero), and either a plural noun of numbered things comes before them or a
// conjunction and one more number after them, all of three digits. `scanned` is set to where the look
// ended: a later start before it gets the same answer.
size_t spacedListEnd(const std::vector<std::string_view>& characters, size_t start,
                     std::string_view wordBefore, size_t& scanned) {
    // `groups` counts the digit groups joined by single spaces. `firstDigits` is the length of the
    // first group, which the conjunction test needs.
    const auto at = [&](size_t i) { return i < characters.size() ? characters[i] : std::string_view(); };
    size_t groups = 1, i = start;
    while (spanishIsDigit(at(i))) ++i;
    const size_t firstDigits = i - start;
    while (isSpaceMark(at(i)) && spanishIsDigit(at(i + 1))) {
        scanned = i;
        // A later group that opens with zero could not stand alone, so the run is not treated as a
        // list.
        if (u_charDigitValue(static_cast<UChar32>(TtsText::firstScalar(at(i + 1)))) == 0) return start;
        ++groups;
        for (++i; spanishIsDigit(at(i)); ++i) {
        }
    }
    scanned = i;
    if (groups < 2) return start;
    // The word before is lower-cased for the look-up, so "Asientos" also matches.
    if (numberedNouns().count(TtsText::lowercased(wordBefore)) != 0) return i;
    // Without such a noun, the run counts as a list only when the first group has three digits and
    // is followed by " y ", " e ", " o " or " u " and one more three-digit number. For "101 102 y
    // 103", this returns the index just after "102".
    if (firstDigits != 3 || at(i) != " " || at(i + 2) != " " || !spanishIsDigit(at(i + 3))) return start;
    const std::string_view conjunction = at(i + 1);
    if (conjunction != "y" && conjunction != "e" && conjunction != "o" && conjunction != "u") return start;
    // The last number is whole: no group of it follows.
    size_t end = i + 3;
    while (spanishIsDigit(at(end))) ++end;
    if (end - (i + 3) != 3) return start;
    return isSpaceMark(at(end)) && spanishIsDigit(at(end + 1)) ? start : i;
}

}  // namespace

// Walks grapheme clusters, gathering letters into words and digits into runs. An open run is
// checked first for an ordinal mark, a degree sign, a group mark or a comma. A letter closes the
// digits, and anything else closes the word. Whitespace and "_" are dropped, and the remaining
// characters each become a punctuation token.
std::vector<SpanishG2P::Token> SpanishG2P::tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::string word, digits;
    // Digits after a decimal comma, read as the grammar reads them: one or two as a number, more one by one.
    bool decimals = false;
    const auto flushWord = [&] {
        if (!word.empty()) tokens.push_back({std::exchange(word, {}), true});
    };
    const auto pushWords = [&](std::vector<std::string> words) {
        for (std::string& w : words) tokens.push_back({std::move(w), true});
    };
    // After a "coma", one or two decimals read as a number, but longer decimals or ones with a
    // leading zero are read digit by digit. So "3,05" gives "tres coma cero cinco" and "3,5" gives
    // "tres coma cinco".
    const auto flushDigits = [&] {
        if (digits.empty()) return;
        const std::u32string scalars = TtsText::scalars(digits);
        if (decimals && (scalars.size() > 2 || scalars.front() == U'0')) {
            for (const char32_t digit : scalars) pushWords(numberWords(TtsText::utf8(digit)));
        } else {
            pushWords(numberWords(digits));
        }
        digits.clear();
        decimals = false;
    };
    const std::vector<std::string_view> characters = TtsText::characters(text);
    const auto at = [&](size_t i) { return i < characters.size() ? characters[i] : std::string_view(); };
    // Digits of the current group, and whether the run has had a group mark: a mark goes on with the run
    // only before exactly three digits, after a first group of at most three, and a space only where the
    // run is no list.
    size_t groupDigits = 0;
    bool grouped = false;
    bool spacesJoin = true;
    size_t listEnd = 0, scanned = 0;
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        const char32_t first = TtsText::firstScalar(character);
        // These checks run only while a digit run is open, and each one either consumes the
        // character or falls through to the general handling below.
        if (!digits.empty()) {
            // "101.º", "1.ª", "1.er", "3er": an ordinal mark makes the run an ordinal, never a word of its
            // own.
            const size_t markAt = character == "." ? i + 1 : i;
            const std::string_view mark = at(markAt);
            const auto wordEndsAt = [&](size_t end) {
                return end >= characters.size() || !TtsText::isLetter(TtsText::firstScalar(characters[end]));
            };
            std::optional<OrdinalMark> ordinal;
            size_t markEnd = markAt + 1;
            // A degree sign right after the digits is a degree ("25°"), after a full stop an ordinal mark,
            // and so it is before "de" and a month or a noun an ordinal counts ("el 1° de mayo", "el 2°
            // piso"). The ordinal "°" stands for there: the short form before a noun ("segundo piso", "tercer
            // lugar").
            const auto degreeOrdinalBefore = [&](size_t end) -> std::optional<OrdinalMark> {
                const auto wordFrom = [&](size_t from) {
                    std::string next;
                    for (size_t k = from;
                         k < characters.size() && TtsText::isLetter(TtsText::firstScalar(characters[k])); ++k)
                        next += characters[k];
                    return next;
                };
                // The next word is matched as written: an ordinal noun gives the shortened form
                // ("3° lugar" reads "tercer lugar"), while "de" and a month give the masculine
                // ("1° de mayo" reads "primero de mayo").
                if (at(end) != " ") return std::nullopt;
                const std::string next = wordFrom(end + 1);
                if (spanishDegreeOrdinalNouns().count(next) != 0) return OrdinalMark::shortened;
                if (next != "de" || at(end + 3) != " ") return std::nullopt;
                std::string month = wordFrom(end + 4);
                if (!month.empty() && month[0] >= 'A' && month[0] <= 'Z')
                    month[0] = static_cast<char>(month[0] - 'A' + 'a');
                if (spanishMonthNames().count(month) != 0) return OrdinalMark::masculine;
                return std::nullopt;
            };
            if ((mark == "º" || (mark == "°" && markAt > i)) && wordEndsAt(markAt + 1))
                ordinal = OrdinalMark::masculine;
            // A "°" right after the digits is an ordinal only in the contexts above. When the
            // context does not match, it falls through to the degree reading below.
            if (mark == "°" && markAt == i && wordEndsAt(markAt + 1))
                ordinal = degreeOrdinalBefore(markAt + 1);
            if (mark == "ª" && wordEndsAt(markAt + 1)) ordinal = OrdinalMark::feminine;
            // "er" right after the digits or after a full stop gives the shortened ordinal: "1er"
            // reads "primer". markEnd skips both letters.
            if (mark == "e" && at(markAt + 1) == "r" && wordEndsAt(markAt + 2)) {
                ordinal = OrdinalMark::shortened;
                markEnd = markAt + 2;
            }
            if (ordinal) {
                pushWords(ordinalWords(digits, *ordinal));
                digits.clear();
                // The loop's increment then resumes just after the mark.
                i = markEnd - 1;
                continue;
            }
            // "25°", "1°", "25°C": degrees, as the grammar reads them; "un grado", "veintiún grados".
            if (character == "\u00B0") {
                const std::string_view scaleLetter = at(i + 1);
                // Only an upper-case C or F that ends the word names the scale. For example,
                // "21°C" reads "veintiún grados Celsius", and "1°" reads "un grado".
                const bool named = (scaleLetter == "C" || scaleLetter == "F") && wordEndsAt(i + 2);
                if (named || wordEndsAt(i + 1)) {
                    std::vector<std::string> words = numberWords(digits);
                    const bool one = words.size() == 1 && words.front() == "uno";
                    if (!words.empty() && words.back() == "uno") words.back() = "un";
                    if (!words.empty() && words.back() == "veintiuno") words.back() = "veintiún";
                    words.push_back(one ? "grado" : "grados");
                    if (named) words.push_back(scaleLetter == "C" ? "Celsius" : "Fahrenheit");
                    pushWords(std::move(words));
                    digits.clear();
                    i += named ? 1 : 0;
                    continue;
                }
            }
            // A full stop always joins groups, but a space joins them only outside a list. The
            // first group may have up to three digits and every later group exactly three,
            // followed by a non-digit. So "1.234.567" becomes one run, while "2.5" and "12.3456"
            // end the number at the mark. The mark itself is dropped, not emitted.
            if (isGroupMark(character) && (character == "." || spacesJoin) &&
                (!grouped ? groupDigits <= 3 : groupDigits == 3) && spanishIsDigit(at(i + 1)) &&
                spanishIsDigit(at(i + 2)) && spanishIsDigit(at(i + 3)) && !spanishIsDigit(at(i + 4))) {
                grouped = true;
                groupDigits = 0;
                continue;
            }
            // "1 234 567 890 123 456,5": the comma of a number too long for the grammar.
            if (character == "," && !decimals && spanishIsDigit(at(i + 1))) {
                flushDigits();
                tokens.push_back({"coma", true});
                decimals = true;
                continue;
            }
        }
        if (TtsText::isLetter(first)) {
            flushDigits();
            word += character;
            continue;
        }
        flushWord();
        // Digits are read out rather than dropped: the grammar that normally spells numbers may have left
        // some.
        if (spanishIsDigit(character)) {
            if (digits.empty()) {
                groupDigits = 0;
                grouped = false;
                const std::string_view wordBefore = !tokens.empty() && tokens.back().isWord
                                                        ? std::string_view(tokens.back().text)
                                                        : std::string_view();
                // A run whose groups do not all join is looked at once, not again from each of its numbers.
                if (i >= listEnd && i >= scanned) listEnd = spacedListEnd(characters, i, wordBefore, scanned);
                spacesJoin = i >= listEnd;
            }
            digits += character;
            ++groupDigits;
            continue;
        }
        flushDigits();
        // A character TtsText counts as numeric but that is not a decimal digit is read by its
        // value. That value must be a whole number from 0 to a million, or tokenize throws.
        if (TtsText::isNumeric(first)) {
            const double value = u_getNumericValue(static_cast<UChar32>(first));
            if (value < 0 || value > 1e6 || value != static_cast<double>(static_cast<int64_t>(value)))
                throw KokoroAneError::inputProcessingFailed("Spanish G2P cannot read the number '" +
                                                            std::string(character) + "'.");
            pushWords(numberWords(std::to_string(static_cast<int64_t>(value))));
            continue;
        }
        if (TtsText::isWhiteSpace(first) || character == "_") continue;
        tokens.push_back({std::string(character), false});
    }
    flushWord();
    flushDigits();
    return tokens;
}

// A word counts as an acronym only when it is all upper case, has some cased letter, and every
// letter is a key of letterNames. A single letter must be a consonant, so "A" and "Y" are read as
// words. Two to five letters are allowed, with no vowel or y: "PSC" is spelled, but "ONU" is not.
bool SpanishG2P::isAcronym(std::string_view word) {
    const std::string lower = TtsText::lowercased(word);
    if (TtsText::uppercased(word) != word || lower == word) return false;
    const auto characters = TtsText::characters(lower);
    size_t consonants = 0, vowelsOrY = 0;
    for (std::string_view character : characters) {
        if (letterNames().count(std::string(character)) == 0) return false;
        // After the check above every character is one ASCII letter or ñ.
        if (character.size() == 1 && std::string_view("aeiouy").find(character[0]) != std::string_view::npos)
            ++vowelsOrY;
        else
            ++consonants;
    }
    if (characters.size() == 1) return consonants == 1;
    return characters.size() >= 2 && characters.size() <= 5 && vowelsOrY == 0;
}

// Each letter's name is rendered as a primary word. Every name but the last is demoted to
// secondary: "PP" gives "pˌepˈe". Characters without a name are skipped.
std::string SpanishG2P::spell(std::string_view word) {
    std::vector<std::string> renderings;
    const std::string lower = TtsText::lowercased(word);
    for (std::string_view character : TtsText::characters(lower))
        if (const auto name = letterNames().find(std::string(character)); name != letterNames().end())
            renderings.push_back(phonemizeWord(name->second, Stress::primary));
    std::string out;
    for (size_t k = 0; k < renderings.size(); ++k)
        out += k + 1 < renderings.size() ? TtsText::replacingAll(renderings[k], "ˈ", "ˌ") : renderings[k];
    return out;
}

std::string SpanishG2P::stripStress(std::string_view phones) {
    std::u32string out;
    for (char32_t c : TtsText::scalars(phones))
        if (!isStressMark(c)) out.push_back(c);
    return TtsText::utf8(out);
}

// Walks the phones, carrying `previous` from the last phone of the word before; an empty optional
// means utterance start or a pause. The next phone is looked up with stress marks skipped. With
// firstPhoneOnly, only the first phone may change, which is how lexicon pronunciations keep their
// inner phones.
std::string SpanishG2P::applyAllophones(std::string_view phones, std::optional<char32_t> previous,
                                        bool firstPhoneOnly) {
    const std::u32string s = TtsText::scalars(phones);
    std::u32string out;
    bool handledOne = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (isStressMark(c) || (firstPhoneOnly && handledOne)) {
            out.push_back(c);
            continue;
        }
        handledOne = true;
        char32_t next = 0;
        for (size_t j = i + 1; j < s.size(); ++j) {
            if (!isStressMark(s[j])) {
                next = s[j];
                break;
            }
        }
        // b, d and ɡ stay stops when no phone came before them or after a nasal. b becomes β in
        // every other case unless t follows.
        const bool stopContext = !previous || in(nasals, *previous);
        const bool lenitionContext = next != 0 && (in(vocalicPhones, next) || in(U"ɾlwjr", next));
        std::u32string result(1, c);
        switch (c) {
            case U'b':
                result = stopContext || next == U't' ? U"b" : U"β";
                break;
            case U'd':
                // d and ɡ soften only before a vowel, liquid, glide or trill. A word-final d stays
                // d here, and assimilate may then turn it into ð before a vowel.
                result = next != 0 && lenitionContext && !stopContext ? U"ð" : U"d";
                break;
            case U'ɡ':
                result = next != 0 && lenitionContext && !stopContext ? U"ɣ" : U"ɡ";
                break;
            case U'n':
                if (next == U'b' || next == U'p' || next == U'f')
                    result = U"m";
                else if (next == U'ɡ' || next == U'x')
                    result = U"ŋ";
                break;
            case U'p':
                if (next == U't') result = U"pː";
                break;
            default:
                break;
        }
        out += result;
        // The next phone sees the output phone: in "envío", n becomes m before b, and b then stays
        // a stop after that m.
        previous = result.back();
    }
    return TtsText::utf8(out);
}

std::string SpanishG2P::phonemize(std::string_view input, const KokoroAneLexicon& lexicon) {
    std::string text = TtsText::composed(input);
    // «» become curly quotes, and apostrophes become spaces, which splits a word around one into
    // two tokens.
    text = TtsText::replacingAll(std::move(text), "«", "“");
    text = TtsText::replacingAll(std::move(text), "»", "”");
    text = TtsText::replacingAll(std::move(text), "'", " ");
    const std::vector<Token> tokens = tokenize(text);

    std::vector<Item> items;
    items.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (!token.isWord) {
            items.push_back({ItemKind::punctuation, token.text, token.text, Stress::primary});
            continue;
        }
        std::string lower = TtsText::lowercased(token.text);
        Stress stress = unstressedWords().count(lower) != 0  ? Stress::none
                        : secondaryWords().count(lower) != 0 ? Stress::secondary
                                                             : Stress::primary;
        // A function word at the end, or before a pause mark, is rendered with full stress: "es
        // para" ends on a stressed "para".
        if (stress != Stress::primary &&
            (i + 1 == tokens.size() || pauseMarks().count(tokens[i + 1].text) != 0))
            stress = Stress::primary;
        items.push_back({isAcronym(token.text) ? ItemKind::acronym : ItemKind::word, std::move(lower),
                         token.text, stress});
    }

    std::vector<Piece> pieces;
    std::optional<char32_t> previous;
    for (const Item& item : items) {
        if (item.kind == ItemKind::punctuation) {
            pieces.push_back({false, item.text});
            if (pauseMarks().count(item.text) != 0) previous.reset();
            continue;
        }
        std::string phones;
        bool firstPhoneOnly = false;
        bool found = false;
        if (item.kind == ItemKind::acronym) {
            phones = spell(item.text);
            // Only primary words consult the lexicon. Unstressed and secondary words always go
            // through the rules, so their marks match their class.
            found = true;
        } else if (item.stress == Stress::primary) {
            // Case-sensitive entries are keyed by the word as written; the main list by its lower case.
            const std::string* entry = nullptr;
            if (const auto hit = lexicon.caseSensitive.find(item.original);
                hit != lexicon.caseSensitive.end())
                entry = &hit->second;
            else if (const auto lowerHit = lexicon.lower.find(item.text); lowerHit != lexicon.lower.end())
                entry = &lowerHit->second;
            if (entry != nullptr) {
                phones = *entry;
                firstPhoneOnly = true;
                found = true;
            }
        }
        // "y" is read as a bare "i" with no stress mark, whatever its stress class.
        if (!found) phones = item.text == "y" ? "i" : phonemizeWord(item.text, item.stress);

        const std::string out = applyAllophones(phones, previous, firstPhoneOnly);
        const std::u32string plain = TtsText::scalars(stripStress(out));
        // The previous word's last phone is changed only when no pause came between the two words.
        // An empty piece left by a word that folded away makes assimilate change nothing.
        if (previous && !pieces.empty() && pieces.back().isWord && !plain.empty())
            assimilate(pieces.back().text, plain.front());
        pieces.push_back({true, out});
        // A word with no phones leaves `previous` as it was, so context carries over it.
        if (!plain.empty()) previous = plain.back();
    }
    return join(pieces);
}

}  // namespace vocalith
