#pragma once

#include <string>
#include <vector>

#include "TextNorm/grammars/builder.hpp"

namespace textnorm::grammars {

struct NamedGrammar {
    std::string storedName;  // such as "en_classify.fst"
    Fst fst;
};

// The sixteen grammars: classify and verbalize for de, en, es, fr, hi, ja, zh, and post-processing
// for en and hi.
std::vector<NamedGrammar> buildAllGrammars();

}  // namespace textnorm::grammars
