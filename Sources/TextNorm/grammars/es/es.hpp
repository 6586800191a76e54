#pragma once

#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars::es {

// What a number agrees with: nothing ("uno"), a masculine noun ("un", "veintiún") or a feminine one
// ("una", "doscientas").
enum class Agreement { neutral, masculine, feminine };

LanguageNumbers numbers();

// Shared by the classes that read numbers.
Fst digitWords();     // "314" to "tres uno cuatro"
Fst integerWords();   // "1234" to "mil doscientos treinta y cuatro", "0" to "cero"
Fst integerDigits();  // a written cardinal ("1.234") to its plain digits
// A count before a noun of the given gender: "1" is "un" or "una", "200" "doscientos" or
// "doscientas", and a round million takes "de" ("un millón de euros").
Fst countWords(Agreement agreement);
// A number field and a unit field read together, the number agreeing with the unit's gender:
// `feminineUnits` lists the feminine unit words as the token writes them; `excluded` units are not read.
Fst agreeingCount(std::string_view numberKey, std::string_view unitKey,
                  const std::vector<std::string>& feminineUnits,
                  const std::vector<std::string>& excluded = {});

// Lower-case words a number may count, by the gender their ending and a few exceptions tell; with
// `neutral`, all of them.
Fst nouns(Agreement gender);

// A number before the noun it counts, agreeing with it ("un libro", "una casa").
ClassGrammar counted();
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

}  // namespace textnorm::grammars::es
