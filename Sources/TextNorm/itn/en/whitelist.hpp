#pragma once

// Fixed spoken phrases and their usual written forms ("for example" → "e.g.", "doctor smith" → "dr. smith").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::whitelist {

std::optional<std::string> parse(std::string_view text);
// For a span of a sentence: only a span that is one phrase, or a title and the name after it, so that
// a phrase somewhere inside a long span does not claim the whole span (and hide its numbers).
std::optional<std::string> parse_span(std::string_view text);
// Whether a phrase of parse_span may start with this word: a span whose first word is no such word is
// none of its phrases, whatever follows.
bool may_start_span(std::string_view word);
// True when `text` starts with a title ("doctor", "misses", ...) that the word before it rules out:
// no title follows an article, a possessive or a subject ("the doctor said", "she misses him").
bool titleRuledOut(std::string_view previousWord, std::string_view text);
// Whether a span that parse_span reads fits the words around it (lower-case): the shop "seven eleven" is
// named as a place ("the seven eleven", "to seven eleven", "seven eleven store"), not in a list of numbers.
bool phrase_fits(std::string_view text, std::string_view previousWord, std::string_view nextWord);

}  // namespace textnorm::itn::en::whitelist
