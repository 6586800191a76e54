#pragma once

#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars::zh {

LanguageNumbers numbers();

// Shared by the classes that read numbers.
Fst integerDigits();  // a written cardinal ("1,234", "１２３４") to its plain digits
Fst integerWords();   // "1234" to "一千二百三十四", "0" to "零"
Fst countWords();     // the same before a measure word, where "2" is "两"
Fst digitWords();     // "314" to "三一四", "2025" to "二零二五"
Fst clockWords();     // the fields of a clock time, "2" "05" to "两点零五分"

ClassGrammar ordinal();
ClassGrammar decimal();
ClassGrammar fraction();
ClassGrammar money();
ClassGrammar measure();
ClassGrammar date();
ClassGrammar time();
ClassGrammar telephone();
ClassGrammar electronic();
ClassGrammar whitelist();

// The language's classes in the order their classify pieces are united.
Language language();

}  // namespace textnorm::grammars::zh
