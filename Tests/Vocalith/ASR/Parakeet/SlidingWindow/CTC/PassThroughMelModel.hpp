#pragma once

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

}  // namespace vocalith::test
