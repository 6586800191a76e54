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

ClassGrammar ordinal();
ClassGrammar decimal();
Fst postprocess();

// The language's classes in the order their classify pieces are united.
Language language();

}  // namespace textnorm::grammars::en
