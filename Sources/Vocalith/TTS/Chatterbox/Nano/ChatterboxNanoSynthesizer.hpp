#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

namespace vocalith {

// The working core of the Chatterbox Nano engine: text to speech tokens through the prefill and the
// stateful decode model, sampled with temperature, top-k, top-p and a repetition penalty. Immutable;
// every call owns its state.
class ChatterboxNanoSynthesizer {
public:
    // The models' fixed sizes. The engine uses `standard()`; tests make them small.
    struct Sizes {
        int64_t prefillLength = 512;
        int64_t maxContext = 1536;
        int64_t hiddenSize = 768;
        int64_t layerCount = 12;
        int64_t layerElements = 12 * 1536 * 64;
        int64_t outputVocabSize = 6563;
        int64_t maxNewTokens = 1000;
        // Mel frames of the flow and vocoder: the loaded capacity's unless set.
        std::optional<int64_t> melFrameBucket;

        static Sizes standard() { return {}; }
    };

    // The same records as the multilingual engine's; here `speech` (and `speechTokenCount`) include the
    // three silence tokens.
    using SpeechTokens = ChatterboxSynthesizer::SpeechTokens;
    using Result = ChatterboxSynthesizer::Result;

    explicit ChatterboxNanoSynthesizer(ChatterboxNanoModels models, Sizes sizes = Sizes::standard())
        : models_(std::move(models)), sizes_(sizes) {}

    // The first half of a synthesis; `rng` goes on to the audio half. Throws ChatterboxError (blank text
    // included); model errors pass through.
    SpeechTokens generateSpeechTokens(std::string_view text, float temperature, int64_t topK, float topP,
                                      float repetitionPenalty, SplitMix64& rng) const;

    // Text to 24 kHz samples, 960 per voiced token, all noise drawn from one generator seeded with `seed`.
    Result synthesize(std::string_view text, float temperature, int64_t topK, float topP, float repetitionPenalty,
                      uint64_t seed) const;

    // Temperature, top-k, top-p, penalty, then one draw. Throws ChatterboxError (processingFailed) when
    // no score is a finite number rather than pick a token from none.
    static int64_t sample(std::span<float> logits, std::span<const int32_t> generated, float temperature,
                          int64_t topK, float topP, float repetitionPenalty, SplitMix64& rng);

private:
    ChatterboxNanoModels models_;
    Sizes sizes_;
};

}  // namespace vocalith
