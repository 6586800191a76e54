#pragma once

#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars::hi {

LanguageNumbers numbers();
Fst postprocess();

// Shared by the classes that read numbers.
Fst digitWords();  // "314" to "तीन एक चार"
Fst integerWords();  // "1234" to "एक हज़ार दो सौ चौंतीस", "0" to "शून्य"
Fst integerDigits();  // a written cardinal ("1,234", "१२३४") to its plain ASCII digits
Fst anyDigits();      // one or more ASCII or Devanagari digits, copied as ASCII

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

}  // namespace textnorm::grammars::hi
