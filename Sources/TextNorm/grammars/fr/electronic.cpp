/*
 * Spells out French e-mail and web addresses through electronicClass: a table of symbols with
 * their spoken words, the ten digit words, and the spoken forms for "@" and for the http, https
 * and www prefixes. Each symbol word is padded with spaces so that it stands apart from the
 * letters around it.
 */
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

ClassGrammar electronic() {
    return electronicClass({{{".", " point "},
                             {"@", " arobase "},
                             {"/", " barre oblique "},
                             {":", " deux-points "},
                             {"-", " tiret "},
                             {"_", " tiret bas "},
                             {"~", " tilde "},
                             {"%", " pour cent "},
                             {"+", " plus "},
                             {"?", " point d'interrogation "},
                             {"=", " égal "},
                             {"&", " et "},
                             {"#", " dièse "}},
                            {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"},
                            " arobase ",
                            "h t t p deux-points barre oblique barre oblique ",
                            "h t t p s deux-points barre oblique barre oblique ",
                            "w w w point "});
}

}  // namespace textnorm::grammars::fr
