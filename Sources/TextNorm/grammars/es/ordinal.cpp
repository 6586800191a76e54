#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

const char* const kEsOrdinalUnits[] = {"",       "primero", "segundo", "tercero", "cuarto",
                                       "quinto", "sexto",   "séptimo", "octavo",  "noveno"};
const char* const kEsOrdinalTens[] = {
    "",           "décimo",       "vigésimo",   "trigésimo", "cuadragésimo", "quincuagésimo",
    "sexagésimo", "septuagésimo", "octogésimo", "nonagésimo"};

// 1 to 99 in the masculine: "primero", "undécimo", "decimotercero", "vigésimo primero".
std::string esOrdinal(int n) {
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

}  // namespace

// "1.º", "1º", "3.ª", "21.ª", "1.er": the sign tells the gender; "1.er" and "3.er" stand before a
// masculine noun ("primer", "tercer").
ClassGrammar ordinal() {
    std::vector<std::pair<std::string, std::string>> masculine, feminine, words;
    for (int n = 1; n <= 99; ++n) {
        const std::string digits = std::to_string(n);
        masculine.push_back({digits, digits});
        words.push_back({digits, esOrdinal(n)});
    }
    const Fst number = table(masculine);
    const Fst sign = unite({concat({optional(remove(".")), unite({remove("º"), remove("°"), remove("o")}),
                                    insert("\" gender: \"masculine")}),
                            concat({optional(remove(".")), unite({remove("ª"), remove("a")}),
                                    insert("\" gender: \"feminine")})});
    const Fst shortened =
        concat({unite({accept("1"), accept("3")}), remove(".er"), insert("\" gender: \"short")});
    const Fst classify = classToken(
        "ordinal",
        concat({insert("integer: \""), unite({concat({number, sign}), shortened}), insert("\" ")}));

    std::vector<std::pair<std::string, std::string>> feminineWords;
    for (const auto& [digits, spoken] : words) feminineWords.push_back({digits, esFeminine(spoken)});
    const Fst masculineForm =
        concat({field("integer", quoted(table(words))), field("gender", quoted(remove("masculine")))});
    const Fst feminineForm =
        concat({field("integer", quoted(table(feminineWords))), field("gender", quoted(remove("feminine")))});
    const Fst shortForm = concat({field("integer", quoted(table({{"1", "primer"}, {"3", "tercer"}}))),
                                  field("gender", quoted(remove("short")))});
    const Fst verbalize = tokenOf(wrapped("ordinal", unite({masculineForm, feminineForm, shortForm})));
    return {"ordinal", classify, verbalize};
}

}  // namespace textnorm::grammars::es
