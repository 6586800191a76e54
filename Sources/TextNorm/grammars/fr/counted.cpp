#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {
namespace {

// Common feminine nouns a number counts. The masculine reading is the cardinal's own, so only the
// feminine ones need a class; a noun not known to be feminine keeps the plain reading.
const std::vector<std::string> kFeminine = {
    "pomme",   "pommes",   "poire",   "poires",   "personne", "personnes", "femme",   "femmes",  "fille",
    "filles",  "fois",     "minute",  "minutes",  "seconde",  "secondes",  "semaine", "semaines", "année",
    "années",  "journée",  "journées", "page",    "pages",    "voiture",   "voitures", "maison", "maisons",
    "chose",   "choses",   "ville",   "villes",   "table",    "tables",    "chaise",  "chaises", "idée",
    "idées",   "place",    "places",  "part",     "parts",    "pièce",     "pièces",  "porte",   "portes",
    "chambre", "chambres", "bouteille", "bouteilles", "tasse", "tasses",   "étoile",  "étoiles", "fleur",
    "fleurs",  "lettre",   "lettres", "photo",    "photos",   "raison",    "raisons", "étape",   "étapes",
    "langue",  "langues",  "classe",  "classes",  "entreprise", "entreprises", "question", "questions"};

// Endings that make a noun feminine: "-tion", "-sion", "-ette" and their plurals.
const std::vector<std::string> kFeminineEndings = {"tion", "tions", "sion", "sions", "ette", "ettes"};

Fst lowerLetter() {
    std::vector<unsigned char> ascii;
    for (unsigned char c = 'a'; c <= 'z'; ++c) ascii.push_back(c);
    return unite({byteSet(ascii), oneOf({"à", "â", "ç", "é", "è", "ê", "ë", "î", "ï", "ô", "û", "ù", "œ"})});
}

}  // namespace

// A number and the feminine noun after it: "21 pommes" vingt et une pommes, "1 fois" une fois.
ClassGrammar counted() {
    const Fst feminine =
        optimize(unite({concat({star(lowerLetter()), oneOf(kFeminineEndings)}), oneOf(kFeminine)}));
    const Fst reading = delayLeadingOutput(optimize(concat(
        {insert("tokens { cardinal { "), optional(negativeOut()), fieldOut("integer", integerDigits()),
         insert("gender: \"feminine\" "), preserveOrderOut(), insert("} } "), plus(bytesTo(" ", "")),
         nameToken(feminine)})));
    // A run too long to read counts nothing: its last groups are no number of their own.
    const Fst classify = unite({reading, unreadableRunBefore(feminine, numbers(), false)});
    const Fst verbalize = tokenOf(wrapped(
        "cardinal", concat({optional(negativeField(numbers())), field("integer", quoted(countWords(true))),
                            field("gender", quoted(remove("feminine"))), preserveOrderField()})));
    return {"counted", classify, verbalize, 0.05f};
}

}  // namespace textnorm::grammars::fr
