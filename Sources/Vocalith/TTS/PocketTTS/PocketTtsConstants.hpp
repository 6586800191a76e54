/*
 * Holds the compile-time numbers shared across the PocketTts pipeline. The class cannot be
 * constructed, so its members are read only as PocketTtsConstants::name.
 */
#pragma once

#include <string_view>

namespace vocalith {

// The fixed numbers of the PocketTts model family.
class PocketTtsConstants {
public:
    PocketTtsConstants() = delete;

    static constexpr int audioSampleRate = 24000;
    // At 24000 samples per second, a frame of 1920 samples lasts 80 ms, which gives 12.5 frames
    // per second.
    static constexpr int samplesPerFrame = 1920;
    static constexpr int latentDim = 32;
    static constexpr int transformerDim = 1024;
    static constexpr int vocabSize = 4001;
    // Equal to transformerDim. The constants bundle's text embedding table holds this many values
    // per token id.
    static constexpr int embeddingDim = 1024;
    static constexpr int numLsdSteps = 8;
    static constexpr int condPrefillMaxTokens = 256;
    static constexpr float temperature = 0.7f;
    // A frame whose end-of-speech logit is above this counts as the end.
    static constexpr float eosThreshold = -4.0f;
    static constexpr int shortTextPadFrames = 3;
    static constexpr int longTextExtraFrames = 1;
    static constexpr int extraFramesAfterDetection = 2;
    static constexpr int shortTextWordThreshold = 5;
    static constexpr int preferredTokensPerChunk = 50;
    static constexpr int maxTokensPerChunk = 512;
    static constexpr int kvCacheMaxLen = 512;
    static constexpr std::string_view defaultVoice = "ember";
    // Same count as the voice cloner's maxVoiceFrames. At 1920 samples per frame, 125 frames are
    // 10 s at 24 kHz, the cloner's maximum duration.
    static constexpr int voicePromptLength = 125;
    static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

}  // namespace vocalith
