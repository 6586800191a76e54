#pragma once

// A table of grammar cases: each input's tagged tokens from the classify grammar and its spoken form
// from the whole normaliser.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "TextNorm/fst/engine.hpp"
#include "TextNorm/fst/lazy_grammar.hpp"
#include "TextNorm/lib/c_interface.h"

namespace textnorm::test {

struct GrammarCase {
    const char* input;
    const char* tagged;  // the classify grammar's tokens
    const char* spoken;
};

inline void checkGrammarCases(const fst::LazyGrammar& classify, std::string (*normalize)(std::string_view),
                              const std::vector<GrammarCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(fst::engine::apply(classify.get(), c.input).value_or("<absent>"), c.tagged) << c.input;
        EXPECT_EQ(normalize(c.input), c.spoken) << c.input;
    }
}

// The text through the C interface, as a caller of the library gets it.
inline std::string throughC(const std::string& text, const char* language) {
    char* out = nemo_tn_fst(text.c_str(), language);
    if (!out) return "<null>";
    std::string s(out);
    nemo_free_string(out);
    return s;
}

}  // namespace textnorm::test
