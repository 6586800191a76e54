#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

const char* const kEsOrdinalUnits[] = {"",       "primero", "segundo", "tercero", "cuarto",
                                       "quinto", "sexto",   "séptimo", "octavo",  "noveno"};
const char* const kEsOrdinalHundreds[] = {"",
                                          "centésimo",
                                          "ducentésimo",
                                          "tricentésimo",
                                          "cuadringentésimo",
                                          "quingentésimo",
                                          "sexcentésimo",
                                          "septingentésimo",
                                          "octingentésimo",
                                          "noningentésimo"};
const char* const kEsOrdinalTens[] = {
    "",           "décimo",       "vigésimo",   "trigésimo", "cuadragésimo", "quincuagésimo",
    "sexagésimo", "septuagésimo", "octogésimo", "nonagésimo"};

// 1 to 999 in the masculine: "primero", "undécimo", "decimotercero", "vigésimo primero", "centésimo primero".
std::string esOrdinal(int n) {
    if (n >= 100) return std::string(kEsOrdinalHundreds[n / 100]) + (n % 100 ? " " + esOrdinal(n % 100) : "");
    if (n < 10) return kEsOrdinalUnits[n];
    if (n == 11) return "undécimo";
    if (n == 12) return "duodécimo";
    if (n < 20 && n > 10) {
        const std::string unit = kEsOrdinalUnits[n - 10];
        return "decimo" + (unit == "octavo" ? std::string("ctavo") : unit);
    }
    return std::string(kEsOrdinalTens[n / 10]) + (n % 10 ? std::string(" ") + kEsOrdinalUnits[n % 10] : "");
}

// Every word's last "o" becomes "a": "vigésima primera".
std::string esFeminine(std::string words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == 'o' && (i + 1 == words.size() || words[i + 1] == ' ')) words[i] = 'a';
    }
    return words;
}

// From a thousand on: the cardinal of the thousands, millions or billions with its last scale word made
// ordinal ("dos milésimo", "millonésimo"), then the ordinal of the last three digits, if any
// ("milésimo primero"). `ending` is "o" or "a"; `last` maps three digits ("001") to the ordinal words.
Fst esLargeOrdinal(const std::string& ending, const std::vector<std::pair<std::string, std::string>>& last) {
    const Fst anyText = star(anyByteExcept(""));
    const std::string ordinal = "ésim" + ending;
    const Fst lastWord =
        concat({optional(concat({anyText, accept(" ")})), table({{"mil", "mil" + ordinal},
                                                                 {"millones", "millon" + ordinal},
                                                                 {"billones", "billon" + ordinal}})});
    const Fst one = table({{"un millón", "millon" + ordinal}, {"un billón", "billon" + ordinal}});
    const Fst head = compose(compose(concat({plainNumber(12, false), insert("000")}), integerWords()),
                             unite({lastWord, one}));
    std::vector<std::pair<std::string, std::string>> padded;
    for (const auto& [digits, words] : last)
        padded.push_back({std::string(3 - digits.size(), '0') + digits, words});
    return optimize(concat({head, unite({remove("000"), concat({insert(" "), table(padded)})})}));
}

}  // namespace

// "1.º", "1º", "1.°", "3.ª", "21.ª", "1.er", "1.000.º": the sign tells the gender; "1.er", "3.er" and "21.er"
// stand before a masculine noun ("primer", "tercer", "vigésimo primer"), and so does "1.º" when one follows
// ("el 21.º corredor", vigésimo primer corredor; "el 1.º de mayo" stays primero).
ClassGrammar ordinal() {
    std::vector<std::pair<std::string, std::string>> words;
    for (int n = 1; n <= 999; ++n) {
        const std::string digits = std::to_string(n);
        words.push_back({digits, esOrdinal(n)});
    }
    const Fst number = compose(integerDigits(), plainNumber(15, false));
    // A degree sign right after the digits is a degree ("25°"), after a full stop the ordinal mark typed
    // with the key next to it ("25.°").
    const Fst masculineSign =
        unite({concat({optional(remove(".")), unite({remove("º"), remove("o")})}), remove(".°")});
    const Fst sign = unite({concat({masculineSign, insert("\" gender: \"masculine")}),
                            concat({optional(remove(".")), unite({remove("ª"), remove("a")}),
                                    insert("\" gender: \"feminine")})});
    // "1.er", "3er", "13.er", "1001.er": any ordinal that ends in "primero" or "tercero" ("11" is
    // "undécimo").
    const Fst anyDigits = star(asciiDigit());
    const Fst notOne = byteSet({'0', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst endsInFirstOrThird =
        unite({byteSet({'1', '3'}), concat({anyDigits, notOne, byteSet({'1', '3'})}),
               concat({anyDigits, accept("13")})});
    const Fst shortened = concat({compose(number, endsInFirstOrThird), optional(remove(".")), remove("er"),
                                  insert("\" gender: \"apocopated")});
    const Fst alone = classToken(
        "ordinal",
        concat({insert("integer: \""), unite({concat({number, sign}), shortened}), insert("\" ")}));
    const Fst beforeNoun =
        delayLeadingOutput(optimize(concat({insert("tokens { ordinal { integer: \""), number, masculineSign,
                                            insert("\" gender: \"apocopated\" } } "), plus(bytesTo(" ", "")),
                                            nameToken(nouns(Agreement::masculine))})));
    // Where "°" stands for the ordinal mark, as it often does: the day of a month ("el 1° de mayo") and
    // the nouns an ordinal counts ("el 2° piso", "3° lugar", "la 2° vez"); "25° hoy" stays a degree.
    std::vector<std::string> months;
    for (const char* month : {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto",
                              "septiembre", "setiembre", "octubre", "noviembre", "diciembre"}) {
        std::string capital = month;
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        months.push_back(month);
        months.push_back(capital);
    }
    const Fst tail = star(byteSet({'.', ',', ';', ':', '!', '?', ')'}));
    const Fst degreeSign = concat({number, remove("°")});
    const Fst dayOfMonth =
        concat({classToken("ordinal", concat({insert("integer: \""), compose(number, plainNumber(2, false)),
                                              remove("°"), insert("\" gender: \"masculine\" ")})),
                cross(" ", " "), nameToken(accept("de")), cross(" ", " "),
                nameToken(concat({oneOf(months), tail}))});
    const Fst countedNoun = oneOf(
        {"piso",     "lugar",   "puesto",   "año",      "grado",     "curso",    "nivel",   "aniversario",
         "capítulo", "día",     "siglo",    "semestre", "trimestre", "premio",   "intento", "turno",
         "período",  "periodo", "congreso", "festival", "encuentro", "concurso", "tiempo",  "set",
         "partido",  "paso",    "round",    "cuarto",   "ciclo",     "volumen"});
    // "la 2° vez" segunda vez.
    const Fst countedFeminine =
        oneOf({"vez",        "edición",   "planta",   "posición", "temporada",    "vuelta", "parte",
               "etapa",      "jornada",   "fila",     "semana",   "clase",        "fase",   "ronda",
               "generación", "categoría", "división", "sesión",   "convocatoria", "entrega"});
    const auto before = [&](const char* gender, const Fst& nouns) {
        return delayLeadingOutput(
            optimize(concat({insert("tokens { ordinal { integer: \""), degreeSign,
                             insert("\" gender: \"" + std::string(gender) + "\" } } "),
                             plus(bytesTo(" ", "")), nameToken(concat({nouns, tail}))})));
    };
    const Fst beforeCountedNoun =
        unite({before("apocopated", countedNoun), before("feminine", countedFeminine)});
    const Fst classify = unite({alone, beforeNoun, dayOfMonth, beforeCountedNoun});

    std::vector<std::pair<std::string, std::string>> feminineWords;
    for (const auto& [digits, spoken] : words) feminineWords.push_back({digits, esFeminine(spoken)});
    const Fst masculineForm =
        concat({field("integer", quoted(unite({table(words), esLargeOrdinal("o", words)}))),
                field("gender", quoted(remove("masculine")))});
    const Fst feminineForm =
        concat({field("integer", quoted(unite({table(feminineWords), esLargeOrdinal("a", feminineWords)}))),
                field("gender", quoted(remove("feminine")))});
    // "primero" and "tercero" lose their "o" before the noun, also at the end of a longer ordinal.
    std::vector<std::pair<std::string, std::string>> apocopatedWords;
    for (const auto& [digits, spoken] : words) {
        std::string shortened = spoken;
        const auto endsWith = [&](const std::string& tail) {
            return shortened.size() >= tail.size() &&
                   shortened.compare(shortened.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (endsWith("primero") || endsWith("tercero")) shortened.pop_back();
        apocopatedWords.push_back({digits, shortened});
    }
    const Fst apocopatedForm = concat(
        {field("integer", quoted(unite({table(apocopatedWords), esLargeOrdinal("o", apocopatedWords)}))),
         field("gender", quoted(remove("apocopated")))});
    const Fst verbalize = tokenOf(wrapped("ordinal", unite({masculineForm, feminineForm, apocopatedForm})));
    return {"ordinal", classify, verbalize};
}

}  // namespace textnorm::grammars::es
