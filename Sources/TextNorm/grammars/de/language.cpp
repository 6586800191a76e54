#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// Numbers in a list, a conjunction before the last or things numbered one by one before them ("die
// Plätze 101 102 und 103"), are no groups of one number.
ClassGrammar numberList() {
    return numberListClass(
        {"und", "oder"},
        {"Plätze", "Sitzplätze", "Sitze",      "Nummern",    "Zimmer",     "Räume",     "Säle",
         "Seiten", "Kapitel",    "Artikel",    "Abschnitte", "Zeilen",     "Spalten",   "Reihen",
         "Felder", "Tische",     "Türen",      "Flüge",      "Busse",      "Züge",      "Linien",
         "Gleise", "Codes",      "Modelle",    "Versionen",  "Lose",       "Tickets",   "Bestellungen",
         "Fälle",  "Aufgaben",   "Fragen",     "Etagen",     "Stockwerke", "Wohnungen", "Häuser",
         "Büros",  "Akten",      "Rechnungen", "Kanäle",     "Bahnsteige"},
        numbers().cardinal.maxDigits);
}

Language language() {
    const LanguageNumbers n = numbers();
    Language language{"de",
                      n,
                      true,
                      {cardinalClass(n), numberList(), ordinal(), decimal(), fraction(), money(), measure(),
                       time(), date(), telephone(), electronic(), whitelist()},
                      std::nullopt};
    language.openingWords = sentenceOpeners();
    // The polite forms have a capital inside a sentence too ("z. B. Sie", "Ihr Mann").
    language.openingBeforeLowerCase = {"Sie", "Ihr", "Ihre", "Ihnen"};
    return language;
}

}  // namespace textnorm::grammars::de
