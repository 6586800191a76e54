#pragma once

#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars::de {

LanguageNumbers numbers();
// Ordinal stems from ASCII digits, to which the case ending is added ("3" to "dritt", "20" to
// "zwanzigst", "100" to "einhundertst").
NumberReading ordinalStems();

// Shared by the classes that read numbers.
Fst digitWords();     // "314" to "drei eins vier"
Fst integerWords();   // "1234" to "eintausendzweihundertvierunddreißig", "0" to "null"
Fst integerDigits();  // a written cardinal ("1.234") to its plain digits
// Cardinal words where a noun follows: "1" is "ein" (or `one`), every other number as integerWords.
Fst countWords(const std::string& one = "ein");
Fst ordinalStemsOf();  // "3" to "dritt"
// A year as a year: "1999" to "neunzehnhundertneunundneunzig", "2025" to "zweitausendfünfundzwanzig".
Fst yearWords();
// Name tokens of the written words, each also with a capital, then the space after them.
Fst deWordContext(const std::vector<std::string>& written);
// Words before a day or an ordinal that ask for the dative or accusative ending "-en" ("am", "zum").
Fst enEndingContext();
// Der-words whose ending asks for "-e" ("der", "diese"): "der zweite Januar".
Fst eEndingContext();
// The ein-words without an ending ("ein", "sein"), where the ending tells the noun's gender: "-er"
// for a masculine noun, "-es" for a neuter one.
Fst einWordContext();
// A neuter noun, punctuation after it included ("Mal", "Kapitel.", "Häuschen").
Fst neuterNoun();
// Words that open a sentence and, written with a capital, never go on with the sentence before.
std::vector<std::string> sentenceOpeners();

ClassGrammar numberList();
ClassGrammar ordinal();
ClassGrammar decimal();
ClassGrammar fraction();
ClassGrammar money();
ClassGrammar measure();
ClassGrammar time();
ClassGrammar date();
ClassGrammar telephone();
ClassGrammar electronic();
ClassGrammar whitelist();

// The language's classes in the order their classify pieces are united.
Language language();

}  // namespace textnorm::grammars::de
