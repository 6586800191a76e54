/*
 * Builds the fake VAD model and the synthetic signals used by the VAD tests. makeVadModel declares
 * the three model inputs and only the outputs whose names are non-empty. On each call, the model
 * returns as its probability the mean magnitude after the 64 context samples, capped at 1, and the
 * incoming hidden[0] + 1 as the first element of the new hidden state. speechAndSilence builds a
 * signal of ±0.9 speech chunks and zero silence chunks.
 */
#include "Vocalith/VAD/VadTestModels.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith::test {

namespace ml = platform::ml;

std::shared_ptr<ml::Model> makeVadModel(std::shared_ptr<VadCalls> calls, std::vector<std::string> outputNames,
                                        int64_t stateValues) {
    ml::ModelDescription description;
    description.inputs = {{"audio_input", ml::DataType::float32, {1, 4160}, {}, {}},
                          {"hidden_state", ml::DataType::float32, {1, 128}, {}, {}},
                          {"cell_state", ml::DataType::float32, {1, 128}, {}, {}}};
    // State outputs have stateValues elements, so a value below 128 yields a state too short for
    // the manager.
    const ml::Shape shapes[] = {{1, 1}, {1, stateValues}, {1, stateValues}};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!outputNames[i].empty()) description.outputs.push_back({outputNames[i], ml::DataType::float32, shapes[i], {}, {}});
    }
    return ml::FunctionModel::make(description, [calls, outputNames, stateValues](const ml::FeatureProvider& inputs,
                                                                                   ml::ModelState*) {
        const std::vector<float> audio = inputs.multiArray("audio_input").toFloats();
        const std::vector<float> hidden = inputs.multiArray("hidden_state").toFloats();
        double magnitude = 0;
        // The sum skips the 64 context samples and is divided by 4096. Full ±0.9 speech gives 0.9,
        // and silence gives 0.
        for (std::size_t i = 64; i < audio.size(); ++i) magnitude += std::fabs(audio[i]);
        const float probability = static_cast<float>(std::min(1.0, magnitude / 4096.0));
        if (calls) {
            // Guarded because one model may be called from several threads at once.
            std::lock_guard guard(calls->lock);
            calls->audio.push_back(audio);
            calls->hiddenIn.push_back(hidden[0]);
        }
        ml::MultiArray out({1, 1}, ml::DataType::float32);
        out.setValue(int64_t{0}, probability);
        ml::MultiArray newHidden({1, stateValues}, ml::DataType::float32);
        ml::MultiArray newCell({1, stateValues}, ml::DataType::float32);
        // With stateValues 0 the arrays are empty, so there is no element to set.
        if (stateValues > 0) newHidden.setValue(int64_t{0}, hidden[0] + 1);
        ml::FeatureProvider::Dictionary outputs;
        const ml::MultiArray arrays[] = {out, newHidden, newCell};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!outputNames[i].empty()) outputs.emplace(outputNames[i], arrays[i]);
        }
        return ml::FeatureProvider(std::move(outputs));
    });
}

std::vector<float> speechAndSilence(const std::vector<bool>& speechChunks, int64_t chunk) {
    std::vector<float> samples;
    for (const bool speech : speechChunks) {
        // Alternating signs keep each speech chunk's mean at zero while its mean magnitude is 0.9.
        for (int64_t i = 0; i < chunk; ++i) samples.push_back(speech ? (i % 2 ? 0.9f : -0.9f) : 0.0f);
    }
    return samples;
}

}  // namespace vocalith::test
