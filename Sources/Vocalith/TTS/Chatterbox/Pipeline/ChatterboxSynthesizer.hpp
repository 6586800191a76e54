#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

namespace vocalith {

// The working core of the multilingual Chatterbox engine: text to speech tokens with a guided batch of
// two through the prefill and the stateful decode model, under the alignment analyzer's end control.
// Immutable; every call owns its state.
class ChatterboxSynthesizer {
public:
    // The models' fixed sizes. The engine uses `standard()`; tests make them small so that fake models
    // do not move hundreds of megabytes.
    struct Sizes {
        int64_t prefillLength = 256;
        int64_t maxContext = 1024;
        int64_t hiddenSize = 1024;
        int64_t layerCount = 30;
        int64_t layerElements = 2 * 16 * 1024 * 64;
        int64_t outputVocabSize = 8194;
        int64_t flowTokenBucket = 500;
        int64_t maxNewTokens = 1000;
        int64_t melFrameBucket = 1000;

        static Sizes standard() { return {}; }
    };

    struct SpeechTokens {
        std::vector<int32_t> speech;
        // Tokens sampled, the stop token included.
        int64_t generatedTokenCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
    };

    struct Result {
        std::vector<float> samples;
        int64_t speechTokenCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int64_t generatedTokenCount = 0;
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    explicit ChatterboxSynthesizer(ChatterboxModels models, Sizes sizes = Sizes::standard())
        : models_(std::move(models)), sizes_(sizes) {}

    // The first half of a synthesis: language check, prompt, prefill, decode loop. `rng` goes on to the
    // audio half. Throws ChatterboxError; model errors pass through.
    SpeechTokens generateSpeechTokens(std::string_view text, std::string_view language, float cfgWeight,
                                      float temperature, float repetitionPenalty, float minP, float topP,
                                      SplitMix64& rng) const;

    // Text to 24 kHz samples: the speech tokens, then flow and vocoder, all drawing from one generator
    // seeded with `seed`. The first 480 samples are silent and the next 480 fade in.
    Result synthesize(std::string_view text, std::string_view language, float cfgWeight, float temperature,
                      float repetitionPenalty, float minP, float topP, uint64_t seed) const;

    // Penalty, temperature, softmax, min-p, top-p, then one draw. `logits` ends up holding the
    // probabilities. Throws ChatterboxError (processingFailed) when no score is a finite number.
    static int64_t sample(std::span<float> logits, std::span<const int32_t> generated, float temperature,
                          float repetitionPenalty, float minP, float topP, SplitMix64& rng);

private:
    ChatterboxModels models_;
    Sizes sizes_;
};

}  // namespace vocalith
