#pragma once

// A class of one language: the token its classify piece emits, the verbalizer that reads the token
// back, and a priority (a weight added to every classify path; lower wins ties between classes).
// A language is its number readings and the list of its classes.

#include <optional>
#include <string>
#include <vector>

#include "TextNorm/grammars/builder.hpp"
#include "TextNorm/grammars/numbers.hpp"

namespace textnorm::grammars {

struct ClassGrammar {
    std::string name;
    Fst classify;
    Fst verbalize;
    float priority = 0.0f;
};

struct Language {
    std::string code;
    LanguageNumbers numbers;
    // Words separated by spaces; Japanese and Chinese are not.
    bool spaced = true;
    std::vector<ClassGrammar> classes;
    std::optional<Fst> postprocess;
};

// The class every language has: cardinals in the language's digits and groupings.
ClassGrammar cardinalClass(const LanguageNumbers& numbers);

}  // namespace textnorm::grammars
