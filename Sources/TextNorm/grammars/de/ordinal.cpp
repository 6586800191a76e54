#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// Articles, pronouns, question words, conjunctions, adverbs and prepositions: written with a capital,
// they open a sentence, as a noun never does. The polite "Sie" and "Ihr" may go on with one ("z. B. Sie").
std::vector<std::string> sentenceOpeners() {
    return {"Der",         "Die",     "Das",         "Den",        "Dem",       "Des",        "Ein",
            "Eine",        "Einen",   "Einem",       "Einer",      "Eines",     "Kein",       "Keine",
            "Ich",         "Du",      "Er",          "Es",         "Wir",       "Man",        "Mein",
            "Meine",       "Dein",    "Deine",       "Sein",       "Seine",     "Unser",      "Unsere",
            "Euer",        "Eure",    "Dieser",      "Diese",      "Dieses",    "Diesen",     "Jeder",
            "Jede",        "Jedes",   "Alle",        "Viele",      "Einige",    "Manche",     "Beide",
            "Niemand",     "Jemand",  "Nichts",      "Etwas",      "Wer",       "Was",        "Wie",
            "Wo",          "Wann",    "Warum",       "Wieso",      "Weshalb",   "Woher",      "Wohin",
            "Welche",      "Welcher", "Welches",     "Und",        "Aber",      "Oder",       "Doch",
            "Denn",        "Sondern", "Wenn",        "Als",        "Weil",      "Obwohl",     "Dass",
            "Damit",       "Ob",      "Falls",       "Sobald",     "Während",   "Nachdem",    "Bevor",
            "Dann",        "Danach",  "Nun",         "Jetzt",      "So",        "Da",         "Also",
            "Deshalb",     "Daher",   "Darum",       "Trotzdem",   "Außerdem",  "Dabei",      "Dafür",
            "Dazu",        "Damals",  "Heute",       "Gestern",    "Hier",      "Dort",       "Auch",
            "Noch",        "Schon",   "Später",      "Vorher",     "Nachher",   "Zuerst",     "Zuletzt",
            "Schließlich", "Leider",  "Bitte",       "Vielleicht", "Natürlich", "Allerdings", "Morgens",
            "Vormittags",  "Mittags", "Nachmittags", "Abends",     "Nachts",    "Immer",      "Oft",
            "Manchmal",    "Nie",     "Ja",          "Nein",       "Danke",     "Im",         "In",
            "Am",          "An",      "Auf",         "Mit",        "Bei",       "Beim",       "Nach",
            "Vor",         "Von",     "Vom",         "Zu",         "Zum",       "Zur",        "Für",
            "Über",        "Unter",   "Um",          "Aus",        "Bis",       "Ab",         "Durch",
            "Gegen",       "Ohne",    "Wegen",       "Ins",        "Seit"};
}

// "3." before a word: "der 3. Platz" is "der dritte Platz", "am 3. Tag" "am dritten Tag", "ein 3. Versuch"
// "ein dritter Versuch", "ein 2. Mal" "ein zweites Mal", "der 1.000. Besucher" "der eintausendste
// Besucher". A number with a full stop and nothing after it ends a sentence and stays a cardinal, and so
// does one before the words that usually open the next sentence.
ClassGrammar ordinal() {
    const Fst number =
        concat({fieldOut("integer", compose(integerDigits(), plainNumber(15, false))), remove(".")});
    std::vector<unsigned char> letters;
    for (unsigned char c = 'a'; c <= 'z'; ++c) letters.push_back(c);
    for (unsigned char c = 'A'; c <= 'Z'; ++c) letters.push_back(c);
    letters.push_back(0xC3);  // Ä, Ö, Ü and their small forms
    const char* const spaces = " \t\n\r\f\v";
    const Fst anyWord = concat({byteSet(letters), star(anyByteExcept(spaces))});
    std::vector<std::string> openers = sentenceOpeners();
    // Mid-sentence only the polite forms have a capital; before a number they still open a sentence.
    openers.push_back("Sie");
    openers.push_back("Ihr");
    const Fst sentenceStart =
        concat({oneOf(openers), star(byteSet({'.', ',', ';', ':', '!', '?', '"', '\'', ')'}))});
    const Fst plainWord = difference(anyWord, sentenceStart);
    const auto followedBy = [&](const Fst& words) {
        return concat({cross(" ", " "), nameToken(compose(words, star(escapedByte(spaces))))});
    };
    const Fst following = followedBy(plainWord);
    const auto withCase = [&](const char* grammaticalCase) {
        return classToken("ordinal", concat({number, fieldOut("case", insert(grammaticalCase))}));
    };
    // After a bare ein-word the ending tells the gender, and a feminine noun would have had "eine".
    const Fst neuter = compose(plainWord, neuterNoun());
    const Fst classify = unite({
        concat({classToken("ordinal", number), following}),
        concat({enEndingContext(), withCase("dative"), following}),
        concat({einWordContext(), withCase("neuter"), followedBy(neuter)}),
        concat({einWordContext(), withCase("masculine"), followedBy(difference(plainWord, neuter))}),
    });
    const Fst ending = unite({insert("e"), field("case", quoted(unite({cross("dative", "en"), cross("nominative", "e"),
                                                                         cross("masculine", "er"),
                                                                         cross("neuter", "es")})))});
    const Fst verbalize =
        tokenOf(wrapped("ordinal", concat({field("integer", quoted(ordinalStemsOf())), ending})));
    return {"ordinal", classify, verbalize, 0.1f};
}

}  // namespace textnorm::grammars::de
