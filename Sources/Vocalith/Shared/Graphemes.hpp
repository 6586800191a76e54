#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vocalith {

// Byte offsets of the user-perceived character boundaries of UTF-8 text, from 0 to its length; every
// byte counts as its own character when the text cannot be segmented.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The first Unicode scalar of UTF-8 text; negative for a malformed sequence or empty text.
int firstScalar(std::string_view text);

// Pieces of text between single spaces, empty pieces not counted.
int64_t spaceSeparatedWordCount(std::string_view text);

}  // namespace vocalith
