#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vocalith {

// Cuts a long phoneme string into pieces a synthesis model takes in one run, preferring a cut after a
// space or a punctuation mark near the limit.
class PhonemeChunker {
public:
    PhonemeChunker() = delete;

    // Characters (extended grapheme clusters) as UTF-8 texts.
    static const std::unordered_set<std::string>& defaultBoundaryPunctuation();

    // Every piece trimmed, non-empty and at most `maxLength` units before trimming. Units are characters,
    // or Unicode scalars when `countsUnicodeScalars`. Throws std::invalid_argument for a maxLength below 1.
    static std::vector<std::string> chunk(std::string_view text, int maxLength,
                                          const std::unordered_set<std::string>& boundaryPunctuation,
                                          bool countsUnicodeScalars);
};

}  // namespace vocalith
