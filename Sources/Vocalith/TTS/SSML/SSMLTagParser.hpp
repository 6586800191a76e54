#pragma once

#include <string_view>
#include <vector>

#include "Vocalith/TTS/SSML/SSMLParsedTag.hpp"

namespace vocalith {

// Finds the phoneme, sub and say-as elements anywhere in plain text; other markup is not an element.
class SSMLTagParser {
public:
    SSMLTagParser() = delete;

    // Ordered from the last element in the text to the first.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace vocalith
