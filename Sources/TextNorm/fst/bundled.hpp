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

// What a language's grammars say about the sentences around their readings (grammars/classes.hpp): the
// written forms they read with their full stop inside a phrase ("Dr.", "Jan."), the capitalised words that
// go on with the abbreviation before them, the words that open sentences and those that open one only
// before a word in lower case, and the abbreviations that come before what they name. Written by the
// grammar compiler beside the grammars.
struct SentenceWords {
    const char* code;
    const std::string_view* abbreviations;
    std::size_t abbreviationCount;
    const std::string_view* continuing;
    std::size_t continuingCount;
    const std::string_view* opening;
    std::size_t openingCount;
    const std::string_view* openingBeforeLowerCase;
    std::size_t openingBeforeLowerCaseCount;
    const std::string_view* leading;
    std::size_t leadingCount;
};

// The sentence words of a language code such as "en", or nullptr.
const SentenceWords* sentenceWords(std::string_view code);

// The grammar stored under a name such as "en_classify.fst", or nullptr.
const BundledGrammar* find(std::string_view storedName);

// The grammar in `data`. Bundled grammars are part of the program image, so a damaged one is a
// defect with no recovery: the process stops with "bundled grammar is a valid image" and the reason.
Grammar load(const unsigned char* data, std::size_t size);

}  // namespace textnorm::fst::bundled
