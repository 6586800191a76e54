/*
 * Compile-time sizes, token ids and default sampling values shared by the Nano engine; the class
 * cannot be constructed and holds only static constexpr members.
 */
#pragma once

#include <cstdint>

namespace vocalith {

// The fixed sizes and token ids of the Chatterbox Nano models and the recommended sampling values.
class ChatterboxNanoConstants {
public:
    ChatterboxNanoConstants() = delete;

    static constexpr int64_t sampleRate = 24000;
    // At 24000 Hz, 480 samples make one mel frame of 20 ms.
    static constexpr int64_t samplesPerMelFrame = 480;
    static constexpr int64_t prefillLength = 512;
    static constexpr int64_t maxContext = 1536;
    static constexpr int64_t hiddenSize = 768;
    static constexpr int64_t layerCount = 12;
    // These head, context and head-width values multiply to 12 × 1536 × 64 = 1,179,648, the
    // per-layer element count the synthesizer's Sizes default to.
    static constexpr int64_t kvHeads = 12;
    static constexpr int64_t headDim = 64;
    static constexpr int64_t textVocabSize = 50276;
    // Speech ids run from 0 to 6560, and start and stop sit just past them, so outputVocabSize is
    // 6561 + 2 = 6563.
    static constexpr int32_t startSpeechToken = 6561;
    static constexpr int32_t stopSpeechToken = 6562;
    static constexpr int64_t speechVocabSize = 6561;
    static constexpr int64_t outputVocabSize = 6563;
    static constexpr int32_t silenceToken = 4299;
    static constexpr int64_t silenceTokenCount = 3;
    static constexpr int64_t flowTokenBucket = 500;
    static constexpr int64_t melFrameBucket = 1000;
    static constexpr int64_t hiftHarmonics = 9;
    static constexpr float temperature = 0.8f;
    static constexpr int64_t topK = 1000;
    static constexpr float topP = 0.95f;
    static constexpr float repetitionPenalty = 1.2f;
    static constexpr int64_t maxNewTokens = 1000;
    static constexpr const char* defaultVoice = "default";
};

}  // namespace vocalith
