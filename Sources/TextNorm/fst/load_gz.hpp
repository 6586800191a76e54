#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "TextNorm/fst/grammar.hpp"

namespace textnorm::fst {

// Turns one gzip archive of a binary transducer file into a grammar, built by the same steps as the
// program's own grammars (grammar_image.hpp). Archives are data a program is built with, not user
// input, so a bad one is a defect with no recovery: the process stops with
// "bundled grammar is valid gzip" or "bundled grammar is valid OpenFST binary" and the reason.
Grammar load_gz(const unsigned char* data, std::size_t size);

namespace detail {

// The two halves of load_gz, reporting instead of stopping.
bool inflateArchive(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out, std::string& error);
std::optional<Grammar> parseFstBinary(const unsigned char* data, std::size_t size, std::string& error);

}  // namespace detail
}  // namespace textnorm::fst
