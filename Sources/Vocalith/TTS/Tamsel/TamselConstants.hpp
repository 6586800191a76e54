#pragma once

#include <cstdint>

namespace vocalith {

// Sizes and defaults of the Tamsel engine.
struct TamselConstants {
    static constexpr int sampleRate = 24000;
    // Samples the acoustic model produces per frame (25 ms).
    static constexpr int samplesPerFrame = 600;
    // Frames one chunk may expand to (100 s of audio).
    static constexpr int maxFrames = 4000;
    // Phoneme symbols in one chunk; with a boundary id at each end a chunk has at most 512 ids.
    static constexpr int maxPhonemeLength = 510;
    static constexpr int minInputIds = 3;
    static constexpr int maxInputIds = maxPhonemeLength + 2;
    // Channels of the text model's "d" and "asr_tok" outputs (the acoustic model's "en" and "asr").
    static constexpr int prosodyChannels = 224;
    static constexpr int textChannels = 512;
    static constexpr float defaultSpeed = 1.0f;
};

}  // namespace vocalith
