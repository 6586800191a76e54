#pragma once

#include <cstddef>
#include <string_view>

#include "TextNorm/fst/grammar.hpp"

namespace textnorm::fst::bundled {

// One grammar carried in the program: its image (grammar_image.hpp), compressed with zstd at build
// time, so that loading it is one decompression into one allocation.
struct BundledGrammar {
    const char* storedName;
    const unsigned char* data;
    std::size_t size;
};

// The grammar stored under a name such as "en_classify.fst", or nullptr.
const BundledGrammar* find(std::string_view storedName);

// The grammar in `data`. Bundled grammars are part of the program image, so a damaged one is a
// defect with no recovery: the process stops with "bundled grammar is a valid image" and the reason.
Grammar load(const unsigned char* data, std::size_t size);

}  // namespace textnorm::fst::bundled
