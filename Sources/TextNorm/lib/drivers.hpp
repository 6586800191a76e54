#pragma once

// The English class-chain drivers behind the C interface: inverse normalisation (spoken to written)
// of an expression and of a sentence, and written-to-spoken normalisation of an expression and of a
// sentence.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm {

// One token of a sentence: never empty, never white space; spaceBefore is "" or " ".
struct Pretoken {
    std::string text;
    std::string spaceBefore;
    bool operator==(const Pretoken&) const = default;
};

// Words split at white space, edge punctuation split off each word and the word cut at its inner
// split characters ("don't" is don, ', t).
std::vector<Pretoken> pretokenize(std::string_view text);
// Appends a token or a replacement, with a space after a closing mark that runs into a letter or digit.
void push_detokenized(std::string& out, std::string_view spaceBefore, std::string_view text);

std::string normalize_inner(std::string_view text);
std::string normalize_sentence_inner(std::string_view text, uint32_t maxSpan, bool aviation, bool secondWordGuard);
std::string tn_normalize(std::string_view text);
std::string tn_normalize_sentence_with_max_span(std::string_view text, uint32_t maxSpan);

}  // namespace textnorm
