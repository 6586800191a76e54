#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TextNorm/fst/grammar.hpp"

namespace textnorm::fst::engine {

// The output of the grammar's best path for the text's bytes. Absent when the grammar rejects the
// text, when the best output is empty, or when a transducer operation fails; never stops the process.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);

}  // namespace textnorm::fst::engine
