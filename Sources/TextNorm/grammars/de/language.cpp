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
         "Büros",  "Akten",      "Rechnungen", "Kanäle",     "Bahnsteige"});
}

Language language() {
    const LanguageNumbers n = numbers();
    Language language{"de",
                      n,
                      true,
                      {cardinalClass(n), numberList(), ordinal(), decimal(), fraction(), money(), measure(),
                       time(), date(), telephone(), electronic(), whitelist()},
                      std::nullopt};
    // Every noun has a capital: after an abbreviation only these words open a sentence. The ordinal class
    // keeps to the first few: each word it tells apart costs its grammar states after every number.
    language.openingWords = sentenceOpeners();
    language.openingWords.insert(
        language.openingWords.end(),
        {"Des",     "Einen",       "Einem",   "Einer",       "Eines",      "Kein",      "Keine",
         "Du",      "Mein",        "Meine",   "Dein",        "Deine",      "Sein",      "Seine",
         "Unser",   "Unsere",      "Euer",    "Eure",        "Dieser",     "Diese",     "Dieses",
         "Diesen",  "Jeder",       "Jede",    "Jedes",       "Alle",       "Viele",     "Einige",
         "Manche",  "Beide",       "Niemand", "Jemand",      "Nichts",     "Etwas",     "Wer",
         "Was",     "Wie",         "Wo",      "Wann",        "Warum",      "Wieso",     "Weshalb",
         "Woher",   "Wohin",       "Welche",  "Welcher",     "Welches",    "Oder",      "Denn",
         "Sondern", "Wenn",        "Als",     "Weil",        "Obwohl",     "Dass",      "Damit",
         "Ob",      "Falls",       "Sobald",  "Während",     "Nachdem",    "Bevor",     "Jetzt",
         "Also",    "Deshalb",     "Daher",   "Darum",       "Trotzdem",   "Außerdem",  "Dabei",
         "Dafür",   "Dazu",        "Damals",  "Heute",       "Gestern",    "Hier",      "Dort",
         "Auch",    "Noch",        "Schon",   "Später",      "Vorher",     "Nachher",   "Zuerst",
         "Zuletzt", "Schließlich", "Leider",  "Bitte",       "Vielleicht", "Natürlich", "Allerdings",
         "Morgens", "Vormittags",  "Mittags", "Nachmittags", "Abends",     "Nachts",    "Immer",
         "Oft",     "Manchmal",    "Nie",     "Ja",          "Nein",       "Danke",     "An",
         "Beim",    "Von",         "Vom",     "Zu",          "Zum",        "Zur",       "Für",
         "Über",    "Unter",       "Um",      "Aus",         "Bis",        "Ab",        "Durch",
         "Gegen",   "Ohne",        "Wegen",   "Ins",         "Seit"});
    // The polite forms have a capital inside a sentence too ("z. B. Sie", "Ihr Mann").
    language.openingBeforeLowerCase = {"Sie", "Ihr", "Ihre", "Ihnen"};
    return language;
}

}  // namespace textnorm::grammars::de
