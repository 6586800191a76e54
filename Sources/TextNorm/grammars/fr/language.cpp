#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// Numbers in a list, a conjunction before the last or things numbered one by one before them ("les
// sièges 101 102 et 103"), are no groups of one number.
ClassGrammar numberList() {
    return numberListClass(
        {"et", "ou"},
        {"numéros",  "sièges",   "places",  "chambres",  "salles",    "portes",    "pages",  "chapitres",
         "articles", "sections", "lignes",  "rangées",   "colonnes",  "cases",     "tables", "bureaux",
         "vols",     "bus",      "trains",  "quais",     "voies",     "routes",    "codes",  "modèles",
         "versions", "lots",     "billets", "commandes", "exercices", "questions", "étages", "appartements",
         "dossiers", "factures", "tickets", "postes",    "pistes",    "chaînes"});
}

Language language() {
    const LanguageNumbers n = numbers();
    Language language{"fr",
                      n,
                      true,
                      {cardinalClass(n), counted(), numberList(), ordinal(), decimal(), fraction(), money(),
                       measure(), time(), date(), telephone(), electronic(), whitelist()},
                      std::nullopt};
    // Names go on after a title read with its stop ("le Dr. Martin"): these words open the next sentence
    // ("J'ai vu le Dr. Il était malade.", "env. Ensuite"), elided ones by their first part ("J'", "C'"),
    // and the articles that also begin names only before a word in lower case ("env. Le chemin", but
    // "M. Le Maire", "M. Du Bois").
    language.openingWords = {
        "Il",     "Ils",     "Elle",      "Elles",     "Je",        "J'",         "Nous",        "Vous",
        "On",     "Puis",    "Ensuite",   "Alors",     "Mais",      "Donc",       "Enfin",       "Après",
        "Ce",     "C'",      "Cela",      "Ça",        "Ici",       "Là",         "Aujourd'hui", "Demain",
        "Hier",   "Qu'",     "N'",        "S'",        "Un",        "Une",        "Cette",       "Ces",
        "Cet",    "Mon",     "Ma",        "Mes",       "Ton",       "Ta",         "Tes",         "Notre",
        "Nos",    "Votre",   "Vos",       "Leur",      "Leurs",     "Son",        "Sa",          "Ses",
        "Et",     "Ou",      "Car",       "Or",        "Si",        "Quand",      "Lorsque",     "Comme",
        "Pour",   "Par",     "Dans",      "En",        "Avec",      "Sans",       "Sur",         "Sous",
        "Depuis", "Pendant", "Avant",     "Chez",      "Selon",     "Qui",        "Que",         "Quoi",
        "Où",     "Comment", "Pourquoi",  "Quel",      "Quelle",    "Quels",      "Quelles",     "Oui",
        "Non",    "Merci",   "Toutefois", "Cependant", "Pourtant",  "Maintenant", "Déjà",        "Aussi",
        "Tout",   "Tous",    "Toutes",    "Chaque",    "Plusieurs", "Personne",   "Rien",        "Voici",
        "Voilà",  "Parfois", "Souvent",   "Toujours",  "Jamais",    "Ainsi",      "Bref",        "Certes"};
    language.openingBeforeLowerCase = {"Le", "La", "Les", "L'", "D'", "Du"};
    return language;
}

}  // namespace textnorm::grammars::fr
