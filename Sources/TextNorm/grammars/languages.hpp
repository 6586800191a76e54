#pragma once

// What the grammars read. Classify grammars split text into tokens and copy the digits of numbers
// (normalised to ASCII) into tagged tokens; verbalize grammars turn one token into words. Each language
// lives in its own folder: its number readings, one file per class, and the list that assembles them.
// A number is read whole or not at all: a run of digits and separators that is no readable cardinal
// comes back as written. Every other word is a name token and comes back as written. Japanese and
// Chinese text is not split at spaces.

#include <string>
#include <vector>

#include "TextNorm/grammars/builder.hpp"
#include "TextNorm/grammars/classes.hpp"

namespace textnorm::grammars {

struct NamedGrammar {
    std::string storedName;  // such as "en_classify.fst"
    Fst fst;
};

// The sixteen grammars: classify and verbalize for de, en, es, fr, hi, ja, zh, and post-processing
// for en and hi.
std::vector<NamedGrammar> buildAllGrammars();

std::vector<Language> allLanguages();
// The written forms the language's classes read with their full stop, each once.
std::vector<std::string> abbreviationsOf(const Language& language);
// Those that come before what they name in every class that reads them ("z. B.", but not "Fr.", also the
// franc), each once.
std::vector<std::string> leadingAbbreviationsOf(const Language& language);
// Classify, verbalize and, where the language has one, post-processing.
std::vector<NamedGrammar> grammarsOf(const Language& language);

}  // namespace textnorm::grammars
