/*
 * Holds the plain text to speak and the phonetic overrides taken from its phoneme elements.
 */
#pragma once

#include <string>
#include <vector>

#include "Vocalith/TTS/SSML/TtsPhoneticOverride.hpp"

namespace vocalith {

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending word index
};

}  // namespace vocalith
