#pragma once

// OpenFst's own operations over the same grammars, for checking and measuring the grammar engine. The
// driver runs over either with fst::driver::detail::normalizeWith.

#include <optional>
#include <string>
#include <string_view>

#include "TextNorm/fst/grammar.hpp"

namespace textnorm::test {

// The reference the engine is checked against: composition (sorted matchers, sequence filter),
// trimming and epsilon removal, then the engine's own best path, which settles ties as the engine does.
std::optional<std::string> applyWithLibraryComposition(const fst::Grammar& grammar, std::string_view text);

// What an OpenFst user writes: Compose, then ShortestPath over the composition, its output read off
// the one path. Ties may settle otherwise than in the engine.
std::optional<std::string> applyWithLibraryShortestPath(const fst::Grammar& grammar, std::string_view text);

}  // namespace textnorm::test
