#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet {

// The text rules that reading other applications' labels needs: Unicode white space, user-perceived
// characters and lower case, over UTF-8 (invalid bytes read as replacement characters).
namespace SpeakerText {

// Without Unicode white space and line breaks (and any of `alsoTrim`) at either end.
std::string trimmed(std::string_view text, std::u32string_view alsoTrim = U"");
// Without spaces and tabs at either end (line breaks kept).
std::string trimmedBlanks(std::string_view text);
// Full lower case, locale-independent.
std::string lowercased(std::string_view text);
// User-perceived characters (grapheme clusters).
std::size_t characterCount(std::string_view text);
// The first `count` characters.
std::string prefix(std::string_view text, std::size_t count);
// Without the first `count` characters.
std::string dropFirst(std::string_view text, std::size_t count);
// Every run of white space ("\s+") as one space.
std::string collapsedWhitespace(std::string_view text);
// Where `needle` (ASCII) first occurs, ignoring ASCII case; npos when nowhere.
std::size_t findIgnoringCase(std::string_view text, std::string_view needle);
// Whether `pattern` (an ICU regular expression) matches somewhere in `text`.
bool containsMatch(std::string_view text, std::string_view pattern);

}  // namespace SpeakerText

}  // namespace quillet
