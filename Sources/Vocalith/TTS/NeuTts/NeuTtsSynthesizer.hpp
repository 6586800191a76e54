#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/ModelState.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"

namespace vocalith {

// One NeuTts synthesis on loaded models: prompt, one prefill, seeded top-k decoding with the cache kept in
// the decode model's state, then the codec. Immutable; every call owns its state, inputs and generator.
class NeuTtsSynthesizer {
public:
    // The models' fixed sizes. The engine uses `standard()`; tests make the caches small.
    struct Sizes {
        int64_t prefillLength = NeuTtsConstants::prefillLength;
        int64_t maxContext = NeuTtsConstants::maxContext;
        int64_t layerCount = NeuTtsConstants::layerCount;
        int64_t layerElements = NeuTtsConstants::layerElements;
        int64_t minNewTokens = NeuTtsConstants::minNewTokens;
        int64_t maxCodecCodes = NeuTtsConstants::maxCodecCodes;

        static Sizes standard() { return {}; }
    };

    struct Result {
        std::vector<float> samples;
        // Speech codes found among the generated tokens, before the codec's limit.
        int64_t codeCount = 0;
        // Codes beyond the codec's limit that were not voiced: the audio stops short of the text.
        int64_t droppedCodeCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int64_t generatedTokenCount = 0;
        double codecSeconds = 0;
    };

    class SynthesisError : public Error {
    public:
        enum class Kind { missingOutput, noSpeechGenerated, invalidTopK, noFiniteLogits, invalidModelState };

        static SynthesisError missingOutput(const std::string& name);
        static SynthesisError noSpeechGenerated();
        static SynthesisError invalidTopK(int64_t topK, int64_t vocabularySize);
        static SynthesisError noFiniteLogits();
        static SynthesisError invalidModelState(const std::string& detail);

        Kind kind() const { return kind_; }

    private:
        SynthesisError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    explicit NeuTtsSynthesizer(NeuTtsModels models, Sizes sizes = Sizes::standard())
        : models_(std::move(models)), sizes_(sizes) {}

    // Throws NeuTtsPrompt::PromptError (speaker, emotion, prompt), SynthesisError, and the file, JSON and
    // model errors unchanged.
    Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                      int64_t topK, uint64_t seed) const;

    // Top-k over the logits in slot order, softmax at the temperature (at least 1e-6; a +inf logit takes
    // all the weight), one draw of `rng`. Throws SynthesisError: invalidTopK unless 1 <= k <= logits,
    // noFiniteLogits when no logit (other than the excluded one) can be a candidate.
    static int64_t sampleTopK(std::span<const float> logits, int64_t k, float temperature,
                              std::optional<int64_t> excluding, SplitMix64& rng);

    // The array's values in logical order as float32; a type other than float16 or float32 is
    // SynthesisError (missingOutput, "unexpected dataType <code>").
    static std::vector<float> floatBuffer(const platform::ml::MultiArray& array);

private:
    void seedState(platform::ml::ModelState& state, const platform::ml::MultiArray& kvK,
                   const platform::ml::MultiArray& kvV) const;
    std::vector<float> decodeCodes(const std::vector<int64_t>& codes) const;

    NeuTtsModels models_;
    Sizes sizes_;
};

}  // namespace vocalith
