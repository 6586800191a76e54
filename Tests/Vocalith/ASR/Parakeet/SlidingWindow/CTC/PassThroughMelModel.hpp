#pragma once

#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"

namespace vocalith::test {

// A mel model that hands the 240000 audio samples on as the features, and the encoder's inputs, for CTC
// models scripted in tests.
inline CtcModels::ModelPtr passThroughMelModel() {
    namespace ml = platform::ml;
    ml::ModelDescription mel;
    mel.inputs = {{"audio", ml::DataType::float32, {1, 240000}, {}, {}},
                  {"audio_length", ml::DataType::int32, {1}, {}, {}}};
    return ml::FunctionModel::make(mel, [](const ml::FeatureProvider& inputs, ml::ModelState*) {
        const auto audio = inputs.multiArray("audio");
        return ml::FeatureProvider{{"melspectrogram_features", audio.view(0, {1, 1, 240000}, {240000, 240000, 1})}};
    });
}

inline platform::ml::ModelDescription scriptedEncoderDescription() {
    namespace ml = platform::ml;
    ml::ModelDescription encoder;
    encoder.inputs = {{"mel_length", ml::DataType::int32, {1}, {}, {}},
                      {"input_1", ml::DataType::float16, {1, 1, 1, 1}, {}, {}}};
    return encoder;
}

// A CTC model whose 300 frames per window (0.05 s each) spell `spoken` from frame `firstFrame` on and are
// `blank` elsewhere, whatever the audio; its vocabulary names the ids below the blank.
inline CtcModels spellingCtcModels(const std::vector<int64_t>& spoken, int64_t blank, int64_t firstFrame = 2) {
    namespace ml = platform::ml;
    const int64_t modelVocabulary = blank + 1;
    CtcModels models;
    models.melSpectrogram = passThroughMelModel();
    models.encoder = ml::FunctionModel::make(scriptedEncoderDescription(), [spoken, blank, modelVocabulary, firstFrame](
                                                                               const ml::FeatureProvider&, ml::ModelState*) {
        constexpr int64_t frames = 300;
        ml::MultiArray logits(ml::Shape{1, frames, modelVocabulary}, ml::DataType::float32);
        for (int64_t t = 0; t < frames; ++t) {
            const auto index = t - firstFrame;
            const int64_t id = index >= 0 && index < static_cast<int64_t>(spoken.size()) ? spoken[static_cast<size_t>(index)] : blank;
            logits.data<float>()[t * modelVocabulary + id] = 12.0f;
        }
        return ml::FeatureProvider{{"ctc_head_raw_output", logits}};
    });
    for (int64_t id = 0; id < blank; ++id) models.vocabulary[id] = "piece" + std::to_string(id);
    return models;
}

}  // namespace vocalith::test
