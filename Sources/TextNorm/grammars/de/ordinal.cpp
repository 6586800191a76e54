#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

std::vector<std::string> sentenceOpeners() {
    return {"Der", "Die",  "Das",  "Den",  "Dem", "Er",   "Es",     "Ich", "Wir", "Man",
            "Ein", "Eine", "Dann", "Aber", "Und", "Doch", "Danach", "Nun", "So",  "Da",
            "Im",  "In",   "Am",   "Auf",  "Mit", "Bei",  "Nach",   "Vor"};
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
    const Fst ending =
        unite({insert("e"), field("case", quoted(unite({cross("dative", "en"), cross("nominative", "e"),
                                                        cross("masculine", "er"), cross("neuter", "es")})))});
    const Fst verbalize =
        tokenOf(wrapped("ordinal", concat({field("integer", quoted(ordinalStemsOf())), ending})));
    return {"ordinal", classify, verbalize, 0.1f};
}

}  // namespace textnorm::grammars::de
