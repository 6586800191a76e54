#pragma once

#include <optional>
#include <vector>

#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceCacheSnapshot.hpp"

namespace vocalith {

// A voice ready for conditioning: either prompt frames (a cloned voice) or a cache snapshot (a published one).
struct PocketTtsVoiceData {
    PocketTtsVoiceData() = default;
    PocketTtsVoiceData(std::vector<float> audioPrompt, int promptLength, std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot)
        : audioPrompt(std::move(audioPrompt)), promptLength(promptLength), cacheSnapshot(std::move(cacheSnapshot)) {}

    // `promptLength` rows of 1024 values, row-major.
    std::vector<float> audioPrompt;
    int promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;

    // Throws PocketTTSError (processingFailed) when the prompt holds fewer rows than it claims: the
    // constructor is public, so the claim is not to be trusted.
    void checkPrompt() const;
};

}  // namespace vocalith
