#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"

namespace vocalith::test {

// Small LS-EEND settings: 8 kHz audio, 32-sample windows, 16-sample hop, 4 mel bands, 4 output frames of
// 2 feature frames per chunk (128 samples, 4 ms frames), 3 frames of context, 2 frames of warm-up, 3 slots.
inline LSEENDMetadata tinyLSEENDMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 4;
    m.frameDurationSeconds = 0.004f;
    m.maxSpeakers = 3;
    m.sampleRate = 8000;
    m.maxNspks = 3;
    m.hopLength = 16;
    m.winLength = 32;
    m.nMels = 4;
    m.contextSize = 3;
    m.subsampling = 2;
    m.convDelay = 2;
    m.nUnits = 4;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

// The inputs, outputs and metadata of an LS-EEND build with these settings.
inline platform::ml::ModelDescription lseendDescription(const LSEENDMetadata& m, bool withConfig = true) {
    namespace ml = platform::ml;
    using FD = ml::FeatureDescription;
    const std::int64_t head = m.headDim();
    const std::vector<std::pair<std::string, ml::Shape>> states{
        {"enc_kv", {m.encNLayers, 1, m.nHeads, head, head}},
        {"enc_scale", {m.encNLayers, 1}},
        {"enc_conv_cache", {m.encNLayers, 1, m.convKernelSize, m.nUnits}},
        {"cnn_window", {1, m.nUnits, 2 * m.convDelay}},
        {"dec_kv", {m.decNLayers, m.maxNspks, m.nHeads, head, head}},
        {"dec_scale", {m.decNLayers, 1}},
    };
    ml::ModelDescription description;
    description.inputs = {FD{"features", ml::DataType::float32, {1, m.melFrames(), m.nMels}, {}, {}},
                          FD{"valid_mask", ml::DataType::float32, {m.chunkSize}, {}, {}}};
    description.outputs = {FD{"probs", ml::DataType::float32, {1, m.chunkSize, m.maxSpeakers}, {}, {}}};
    for (const auto& [name, shape] : states) {
        description.inputs.push_back(FD{name, ml::DataType::float32, shape, {}, {}});
        description.outputs.push_back(FD{name + "_new", ml::DataType::float32, shape, {}, {}});
    }
    if (withConfig) description.metadata["config"] = m.toJson();
    return description;
}

// A stand-in LS-EEND model. Output frame j of a chunk looks at feature frame contextSize + j × subsampling:
// when the bands sum above the running mean (sound louder than the session so far), slot `activeSlot`
// gets 0.5 + 0.49 tanh(energy), `quieterSlot` (when not -1) 0.5 + 0.2 tanh(energy), and every other slot
// 0.05; otherwise all slots get 0.05. "enc_scale"
// counts the chunks seen, so tests can follow the state. `failAtCall` (1-based, 0 never) makes one call throw.
struct TinyLSEENDModel {
    // Atomic, so that one model may serve several threads.
    std::shared_ptr<std::atomic<std::int64_t>> activeSlot = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> quieterSlot = std::make_shared<std::atomic<std::int64_t>>(-1);
    std::shared_ptr<std::atomic<std::int64_t>> calls = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> failAtCall = std::make_shared<std::atomic<std::int64_t>>(0);

    std::shared_ptr<platform::ml::FunctionModel> make(const LSEENDMetadata& m = tinyLSEENDMetadata(),
                                                      bool withConfig = true, bool withProbs = true) const {
        namespace ml = platform::ml;
        auto description = lseendDescription(m, withConfig);
        if (!withProbs) description.outputs.erase(description.outputs.begin());
        auto active = activeSlot;
        auto quieter = quieterSlot;
        auto counter = calls;
        auto failing = failAtCall;
        return ml::FunctionModel::make(description, [=](const ml::FeatureProvider& in, ml::ModelState*) {
            const std::int64_t call = ++*counter;
            if (*failing != 0 && call == *failing) throw std::runtime_error("tiny LS-EEND model failed");
            const auto features = in.multiArray("features").toFloats();
            ml::MultiArray probs({1, m.chunkSize, m.maxSpeakers}, ml::DataType::float32);
            for (std::int64_t j = 0; j < m.chunkSize; ++j) {
                const std::int64_t frame = m.contextSize + j * m.subsampling;
                double energy = 0;
                for (std::int64_t b = 0; b < m.nMels; ++b) energy += features[frame * m.nMels + b];
                for (std::int64_t s = 0; s < m.maxSpeakers; ++s) {
                    double p = 0.05;
                    if (energy > 1e-3 && s == *active) p = 0.5 + 0.49 * std::tanh(energy);
                    if (energy > 1e-3 && s == *quieter) p = 0.5 + 0.2 * std::tanh(energy);
                    probs.setValue(j * m.maxSpeakers + s, p);
                }
            }
            ml::FeatureProvider::Dictionary out{{"probs", probs}};
            for (const char* name : {"enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"}) {
                const auto state = in.multiArray(name);
                ml::MultiArray next(state.shape(), ml::DataType::float32);
                ml::MultiArray::copy(state, next);
                if (std::string(name) == "enc_scale") next.setValue(0, state.value(0) + 1);
                out.emplace(std::string(name) + "_new", next);
            }
            if (!withProbs) out.erase("probs");
            return ml::FeatureProvider(out);
        });
    }
};

// Sample `index` of a tone of `frequency` Hz at 8 kHz.
inline float lseendTone(std::int64_t index, double frequency = 700.0) {
    constexpr double pi = 3.14159265358979323846;
    return static_cast<float>(0.3 * std::sin(2 * pi * frequency * static_cast<double>(index) / 8000.0));
}

inline std::vector<float> lseendTones(std::int64_t count, double frequency = 700.0, std::int64_t offset = 0) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = lseendTone(offset + i, frequency);
    return samples;
}

}  // namespace vocalith::test
