/*
 * Checks that a voice's prompt buffer holds at least as many floats as its declared frame count
 * needs.
 */
#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <string>

#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

void PocketTtsVoiceData::checkPrompt() const {
    // A negative promptLength counts as zero rows, and the long long product cannot overflow int.
    // For example, 3 frames need 3 × embeddingDim floats, and any extra floats are accepted.
    const auto needed = static_cast<long long>(promptLength > 0 ? promptLength : 0) * PocketTtsConstants::embeddingDim;
    if (static_cast<long long>(audioPrompt.size()) < needed) {
        throw PocketTTSError::processingFailed("voice audio prompt has " + std::to_string(audioPrompt.size()) +
                                               " floats, expected " + std::to_string(needed) + " for " +
                                               std::to_string(promptLength) + " frames");
    }
}

}  // namespace vocalith
