#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocalith {

// Prepares English text for the LuxTts G2P: plain punctuation, expanded abbreviations and numbers,
// money, fractions, decimals, percentages and ordinals read out as words.
class LuxTtsEnglishNormalizer {
  public:
    LuxTtsEnglishNormalizer() = delete;

    // The three passes in the G2P's order, after every decimal digit of any script is made ASCII.
    static std::string normalize(std::string_view text);

    static std::string mapPunctuations(std::string_view text);
    static const std::vector<std::pair<std::string, std::string>>& abbreviations();
    // Measures written after a number ("6 ft"), then the abbreviation list.
    static std::string expandAbbreviations(std::string_view text);
    static std::string normalizeNumbers(std::string_view text);
    // Decimal digits of other scripts (full-width, Arabic-Indic, ...) become ASCII digits.
    static std::string foldDigits(std::string_view text);

    static std::string cardinalWords(int64_t n);
    static std::string ordinalWords(std::string_view token);
    static std::string ordinalize(std::string_view words);
};

}  // namespace vocalith
