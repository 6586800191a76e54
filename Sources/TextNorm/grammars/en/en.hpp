#pragma once

#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars::en {

LanguageNumbers numbers();
// Ordinal words from ASCII digits ("21" to "twenty first").
NumberReading ordinalWords();
// Digits with a matching suffix ("21st", "12th"), copied without the suffix.
NumberReading ordinalDigits();

// Shared by the classes that read numbers.
Fst digitWords();      // "314" to "three one four"
Fst integerWords();    // "1234" to "one thousand two hundred thirty four", "0" to "zero"
Fst ordinalWordsOf();  // "21" to "twenty first"
Fst integerDigits();   // a written cardinal ("1,234") to its plain digits
// Written cardinals other than "1", whose units take the plural.
Fst integerOtherThanOne();
// The words of a two-digit minute or year half: "05" to "oh five", "30" to "thirty".
Fst pairWords();
// A year as a year: "1999" to "nineteen ninety nine", "2005" to "two thousand five".
Fst yearWords();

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
Fst postprocess();

// The language's classes in the order their classify pieces are united.
Language language();

}  // namespace textnorm::grammars::en
