#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

namespace vocalith {

// Speech tokens to 24 kHz samples for both Chatterbox engines: the flow model makes a mel spectrogram of
// the voice's prompt tokens and the new ones, and the vocoder voices the new frames. Both draw their
// noise from the call's generator, flow first.
class ChatterboxTokenToAudio {
public:
    ChatterboxTokenToAudio() = delete;

    // `tokenBucket` token slots and `frames` mel frames. Throws ChatterboxError: generationTooLong when the
    // tokens do not fit, processingFailed when the voice does not or "mel" is missing.
    static platform::ml::MultiArray runFlow(const platform::ml::Model& flow, const ChatterboxTables::Voice& voice,
                                            std::span<const int32_t> speechTokens, int64_t tokenBucket, int64_t frames,
                                            SplitMix64& rng);
    // Voices `melFrames` frames after the voice's prompt frames; at most 480 samples a frame, the first 480
    // silent and the next 480 faded in. Throws ChatterboxError (processingFailed) for a short "mel" or a
    // missing "audio".
    static std::vector<float> runVocoder(const platform::ml::Model& vocoder, const platform::ml::MultiArray& mel,
                                         const ChatterboxTables::Voice& voice, int64_t melFrames, int64_t frames,
                                         SplitMix64& rng);
};

}  // namespace vocalith
