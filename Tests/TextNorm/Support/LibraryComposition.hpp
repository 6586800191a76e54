#pragma once

// The reference the grammar engine is checked and measured against: each grammar applied through
// OpenFst's own composition (sorted matchers, sequence filter), trimming and epsilon removal. The
// driver runs over it with fst::driver::detail::normalizeWith.

#include <optional>
#include <string>
#include <string_view>

#include "TextNorm/fst/grammar.hpp"

namespace textnorm::test {

std::optional<std::string> applyWithLibraryComposition(const fst::Grammar& grammar, std::string_view text);

}  // namespace textnorm::test
