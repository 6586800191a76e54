#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyle.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

namespace vocalith {

// One chunk of text to samples: duration predictor, text encoder, a fixed number of vector-estimator
// passes over a noisy latent, then the vocoder, cut to the predicted duration. Keeps no state between
// calls; calls may run at the same time.
class Supertonic3Synthesizer {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0;  // seconds
    };

    Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                           Supertonic3UnicodeProcessor processor,
                           Supertonic3LatentSampler::Uniform rng = Supertonic3LatentSampler::systemUniform);

    Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                 int64_t totalSteps, float speed) const;

    const std::shared_ptr<Supertonic3ModelStore>& store() const { return store_; }

private:
    static platform::ml::FeatureProvider predict(const std::string& stage, const platform::ml::Model& model,
                                                 const platform::ml::FeatureProvider::Dictionary& inputs);
    static platform::ml::MultiArray output(const std::string& stage, const platform::ml::FeatureProvider& outputs,
                                           const std::string& name);
    static platform::ml::MultiArray reshape(const platform::ml::MultiArray& array, const platform::ml::Shape& shape);

    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3LatentSampler::Uniform rng_;
};

}  // namespace vocalith
