#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace vocalith {

// The fixed numbers of the multilingual Chatterbox models, the recommended sampling values and the
// language lists.
class ChatterboxConstants {
public:
    ChatterboxConstants() = delete;

    static constexpr int64_t sampleRate = 24000;
    static constexpr int64_t samplesPerMelFrame = 480;
    static constexpr int64_t prefillLength = 256;
    static constexpr int64_t maxContext = 1024;
    static constexpr int64_t hiddenSize = 1024;
    static constexpr int64_t layerCount = 30;
    static constexpr int64_t kvHeads = 16;
    static constexpr int64_t headDim = 64;
    static constexpr int64_t condLength = 34;
    static constexpr int64_t textVocabSize = 2454;
    static constexpr int32_t startTextToken = 255;
    static constexpr int32_t stopTextToken = 0;
    static constexpr int32_t startSpeechToken = 6561;
    static constexpr int32_t stopSpeechToken = 6562;
    static constexpr int64_t speechVocabSize = 6561;
    static constexpr int64_t outputVocabSize = 8194;
    static constexpr int64_t flowTokenBucket = 500;
    static constexpr int64_t melFrameBucket = 1000;
    static constexpr int64_t hiftHarmonics = 9;
    static constexpr float cfgWeight = 0.5f;
    static constexpr float temperature = 0.8f;
    static constexpr float repetitionPenalty = 2.0f;
    static constexpr float minP = 0.05f;
    static constexpr float topP = 1.0f;
    static constexpr int64_t maxNewTokens = 1000;
    static constexpr const char* defaultLanguage = "en";
    static constexpr const char* defaultVoice = "default";

    // Sorted, as the unsupported-language message lists them.
    static const std::set<std::string>& supportedLanguages();
    // Published for callers; synthesis rejects these like any code outside the supported set.
    static const std::set<std::string>& unsupportedLanguages();
};

}  // namespace vocalith
