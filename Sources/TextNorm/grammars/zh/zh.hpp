#pragma once

#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars::zh {

LanguageNumbers numbers();

// The language's classes in the order their classify pieces are united.
Language language();

}  // namespace textnorm::grammars::zh
