#pragma once

// The English class-chain drivers behind the C interface: inverse normalisation (spoken to written)
// of an expression and of a sentence, and written-to-spoken normalisation of an expression and of a
// sentence.

#include <cstdint>
#include <string>
#include <string_view>

namespace textnorm {

std::string normalize_inner(std::string_view text);
std::string normalize_sentence_inner(std::string_view text, uint32_t maxSpan, bool aviation, bool secondWordGuard);
std::string tn_normalize(std::string_view text);
std::string tn_normalize_sentence_with_max_span(std::string_view text, uint32_t maxSpan);

}  // namespace textnorm
