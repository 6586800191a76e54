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

// Other nouns a number commonly counts. Their gender is the cardinal's own, but after millions and
// milliards they take "de" like the feminine ones ("deux millions d'habitants").
const std::vector<std::string> kOtherNouns = {
    "habitant",  "habitants",  "euro",      "euros",      "dollar",     "dollars",     "franc",      "francs",
    "an",        "ans",        "jour",      "jours",      "mois",       "homme",       "hommes",     "enfant",
    "enfants",   "élève",      "élèves",    "étudiant",   "étudiants",  "emploi",      "emplois",    "utilisateur",
    "utilisateurs", "visiteur", "visiteurs", "exemplaire", "exemplaires", "spectateur", "spectateurs", "mort",
    "morts",     "cas",        "point",     "points",     "vote",       "votes",       "électeur",   "électeurs",
    "abonné",    "abonnés",    "client",    "clients",    "salarié",    "salariés",    "touriste",   "touristes",
    "mot",       "mots",       "livre",     "livres",     "kilomètre",  "kilomètres",  "mètre",      "mètres",
    "litre",     "litres",     "tonne",     "tonnes",     "baril",      "barils",      "logement",   "logements",
    "foyer",     "foyers",     "ménage",    "ménages",    "véhicule",   "véhicules",   "passager",   "passagers",
    "voyageur",  "voyageurs",  "animal",    "animaux",    "arbre",      "arbres",      "oiseau",     "oiseaux",
    "individu",  "individus",  "yens",      "octets",     "pixels",      "signes",     "produits",
    "hectares",  "dossiers",   "articles",  "colis",      "repas",      "patients",    "malades",    "fans",
    "heures"};

// Plural endings that only nouns have after a number ("-ments" is no adverb once it takes an "s").
const std::vector<std::string> kNounEndings = {"tions", "sions", "ettes", "ments", "eurs", "ants",
                                               "ents",  "ages",  "ités",  "istes"};
// Words with those endings that are not nouns: adjectives that follow a number whose noun is left out
// ("les 2 000 000 restants").
const std::vector<std::string> kNotNouns = {
    "ailleurs",   "plusieurs",  "leurs",      "restants",   "suivants",   "précédents", "manquants",
    "existants",  "différents", "suffisants", "courants",   "récents",    "importants", "meilleurs",
    "supérieurs", "inférieurs", "extérieurs", "intérieurs", "antérieurs", "ultérieurs", "postérieurs",
    "majeurs",    "mineurs"};

// Initials that elide "de" to "d'"; an aspirated h does not ("de haricots").
const std::vector<std::string> kElidingInitials = {"a", "e", "i", "o", "u", "y", "h",
                                                    "é", "è", "ê", "â", "î", "ô", "œ"};
const std::vector<std::string> kAspiratedH = {"haricots", "héros",   "hiboux", "hamsters", "handicapés",
                                              "harengs",  "hangars", "hameaux", "homards", "hérissons"};

Fst lowerLetter() {
    std::vector<unsigned char> ascii;
    for (unsigned char c = 'a'; c <= 'z'; ++c) ascii.push_back(c);
    return unite({byteSet(ascii), oneOf({"à", "â", "ç", "é", "è", "ê", "ë", "î", "ï", "ô", "û", "ù", "œ"})});
}

}  // namespace

// A number and the feminine noun after it: "21 pommes" vingt et une pommes, "1 fois" une fois. A number
// that ends on millions or milliards counts any noun through "de": "2 500 000 000 personnes" deux
// milliards cinq cents millions de personnes, "1 000 000 habitants" un million d'habitants.
ClassGrammar counted() {
    const Fst feminine =
        optimize(unite({concat({star(lowerLetter()), oneOf(kFeminineEndings)}), oneOf(kFeminine)}));
    const Fst reading = delayLeadingOutput(optimize(concat(
        {insert("tokens { cardinal { "), optional(negativeOut()), fieldOut("integer", integerDigits()),
         insert("gender: \"feminine\" "), preserveOrderOut(), insert("} } "), plus(bytesTo(" ", "")),
         nameToken(feminine)})));

    const Fst noun = optimize(difference(
        unite({feminine, oneOf(kOtherNouns), oneOf(kAspiratedH), concat({star(lowerLetter()), oneOf(kNounEndings)})}),
        oneOf(kNotNouns)));
    const Fst eliding = difference(concat({oneOf(kElidingInitials), star(anyByteExcept(""))}), oneOf(kAspiratedH));
    const Fst elidedNoun = optimize(compose(noun, eliding));
    // Any other number before one of those nouns is the cardinal's own reading, which the name of a run
    // that is no number must not outbid.
    const Fst plainReading = delayLeadingOutput(optimize(concat(
        {insert("tokens { cardinal { "), optional(negativeOut()), fieldOut("integer", integerDigits()),
         insert("} } "), plus(bytesTo(" ", "")), nameToken(difference(noun, feminine))})));
    const Fst roundMillion = compose(integerDigits(), concat({plus(asciiDigit()), accept("000000")}));
    // Cheaper than the feminine reading, which would leave the "de" out.
    const Fst ofNoun = weighted(
        delayLeadingOutput(optimize(concat(
            {insert("tokens { cardinal { "), optional(negativeOut()), fieldOut("integer", roundMillion),
             insert("} } "), plus(bytesTo(" ", "")),
             nameToken(unite({concat({insert("d'"), elidedNoun}),
                              concat({insert("de "), difference(noun, elidedNoun)})}))}))),
        -0.01f);
    // A run too long to read counts nothing: its last groups are no number of their own.
    const Fst classify = unite({reading, plainReading, ofNoun, unreadableRunBefore(noun, numbers(), false)});
    const Fst verbalize = tokenOf(wrapped(
        "cardinal", concat({optional(negativeField(numbers())), field("integer", quoted(countWords(true))),
                            field("gender", quoted(remove("feminine"))), preserveOrderField()})));
    return {"counted", classify, verbalize, 0.05f};
}

}  // namespace textnorm::grammars::fr
