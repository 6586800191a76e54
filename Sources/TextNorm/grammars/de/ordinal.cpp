#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// "3." before a word: "der 3. Platz" is "der dritte Platz", "am 3. Tag" "am dritten Tag", "der 1.000.
// Besucher" "der eintausendste Besucher". A number with a full stop and nothing after it ends a sentence
// and stays a cardinal, and so does one before the words that usually open the next sentence.
ClassGrammar ordinal() {
    const Fst number =
        concat({fieldOut("integer", compose(integerDigits(), plainNumber(15, false))), remove(".")});
    std::vector<unsigned char> letters;
    for (unsigned char c = 'a'; c <= 'z'; ++c) letters.push_back(c);
    for (unsigned char c = 'A'; c <= 'Z'; ++c) letters.push_back(c);
    letters.push_back(0xC3);  // Ä, Ö, Ü and their small forms
    const char* const spaces = " \t\n\r\f\v";
    const Fst anyWord = concat({byteSet(letters), star(anyByteExcept(spaces))});
    const Fst opening = oneOf({"Der", "Die", "Das", "Den",  "Dem",  "Er",   "Sie", "Es",   "Ich",    "Wir",
                               "Ihr", "Man", "Ein", "Eine", "Dann", "Aber", "Und", "Doch", "Danach", "Nun",
                               "So",  "Da",  "Im",  "In",   "Am",   "Auf",  "Mit", "Bei",  "Nach",   "Vor"});
    const Fst sentenceStart =
        concat({opening, star(byteSet({'.', ',', ';', ':', '!', '?', '"', '\'', ')'}))});
    const Fst word = nameToken(compose(difference(anyWord, sentenceStart), star(escapedByte(spaces))));
    const Fst following = concat({cross(" ", " "), word});
    const Fst classify = unite(
        {concat({classToken("ordinal", number), following}),
         concat({enEndingContext(),
                 classToken("ordinal", concat({number, fieldOut("case", insert("dative"))})), following})});
    const Fst ending = unite({insert("e"), field("case", quoted(cross("dative", "en")))});
    const Fst verbalize =
        tokenOf(wrapped("ordinal", concat({field("integer", quoted(ordinalStemsOf())), ending})));
    return {"ordinal", classify, verbalize, 0.1f};
}

}  // namespace textnorm::grammars::de
