#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vocalith {

// The NeuTts models' fixed sizes and the values callers pass when they have no preference.
class NeuTtsConstants {
public:
    NeuTtsConstants() = delete;

    static constexpr int64_t sampleRate = 24000;
    static constexpr int64_t hopLength = 480;
    static constexpr int64_t codebookSize = 65536;
    static constexpr int64_t prefillLength = 768;
    static constexpr int64_t maxContext = 2048;
    static constexpr int64_t maxCodecCodes = 2000;
    static constexpr float temperature = 1.0f;
    static constexpr int64_t topK = 50;
    static constexpr int64_t minNewTokens = 50;
    static constexpr int64_t layerCount = 28;
    static constexpr int64_t kvHeads = 4;
    static constexpr int64_t headDim = 128;
    // Values of one layer's key (or value) cache.
    static constexpr int64_t layerElements = kvHeads * maxContext * headDim;

    // Each names a reference file "samples/<id>.json" of the model repository.
    static constexpr std::array<std::string_view, 4> speakers{"alder", "briar", "cove", "fern"};
    static constexpr std::array<std::string_view, 7> emotions{"angry", "disgusted", "fearful", "happy",
                                                              "neutral", "sad", "surprised"};
    static constexpr std::string_view defaultSpeaker = speakers[0];
    static constexpr std::string_view defaultEmotion = "neutral";
};

}  // namespace vocalith
