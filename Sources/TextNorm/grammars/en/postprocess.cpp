#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

// "a eight" becomes "an eight": the article before a number word that starts with a vowel sound.
Fst postprocess() {
    std::vector<Fst> inner;
    std::vector<Fst> atStart;
    for (const char* article : {"a", "A"}) {
        for (const char* start : {"eigh", "elev"}) {
            const std::string from = std::string(article) + " " + start;
            const std::string to = std::string(article) + "n " + start;
            inner.push_back(cross(" " + from, " " + to));
            atStart.push_back(cross(from, to));
        }
    }
    const Fst rewrite = weighted(unite(inner), -0.01f);
    return concat({optional(weighted(unite(atStart), -0.01f)), star(unite({anyByteExcept(""), rewrite}))});
}

}  // namespace textnorm::grammars::en
