#pragma once

#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars::fr {

LanguageNumbers numbers();

// Shared by the classes that read numbers.
Fst digitWords();     // "314" to "trois un quatre"
Fst integerWords();   // "1234" to "mille deux cent trente-quatre", "0" to "zéro"
Fst integerDigits();  // a written cardinal ("1 234") to its plain digits
// Before a noun: with `feminine` a final "un" becomes "une" ("vingt et une heures").
Fst countWords(bool feminine);
// "2" to "deuxième", "21" to "vingt et unième", "80" to "quatre-vingtième"; "1" is left to the caller.
Fst ordinalWords();
// A number field and a unit field read together: the number agrees with the unit's gender, and a
// round million takes "de" or "d'" ("un million d'euros").
Fst agreeingCount(std::string_view numberKey, std::string_view unitKey,
                  const std::vector<std::string>& feminineUnits);

// A number before the feminine noun it counts ("vingt et une pommes").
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

}  // namespace textnorm::grammars::fr
