#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/SSML/SSMLProcessingResult.hpp"

namespace vocalith {

// Applies the phoneme, sub and say-as elements of a text: the plain text to speak plus the phonetic
// overrides of the phoneme elements.
class SSMLProcessor {
public:
    SSMLProcessor() = delete;

    static SSMLProcessingResult process(std::string_view text);

    // Words of text[0, index) that are followed by a non-word character.
    static int64_t countWordsBeforeIndex(std::string_view text, size_t index);
    static std::vector<std::string> tokenizePhonemes(std::string_view ph);
    static bool isEmoji(std::string_view character);
};

}  // namespace vocalith
