#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith::scripted {

// A feature of the given shape; with `lastAxisFree` its last axis takes any length from 1 up.
platform::ml::FeatureDescription feature(const char* name, platform::ml::DataType type,
                                                   platform::ml::Shape shape, bool lastAxisFree = false);

// One scripted joint decision.
struct JointStep {
    JointStep(int32_t token, float probability, int32_t durationBin, std::vector<int32_t> topKIds = {},
              std::vector<float> topKLogits = {})
        : token(token), probability(probability), durationBin(durationBin), topKIds(std::move(topKIds)),
          topKLogits(std::move(topKLogits)) {}

    int32_t token = 0;
    float probability = 1;
    int32_t durationBin = 0;
    std::vector<int32_t> topKIds;
    std::vector<float> topKLogits;
};

// A prediction network and a joint network whose outputs follow a script. The encoder frame index reaches
// the joint through element 0 of the encoder step, and the token last fed to the prediction network
// through element 0 of the decoder step, so a script decides by (frame, previous token).
struct ScriptedTdtModels {
    enum class TopK { none, pair, idsOnly };
    using Script = std::function<JointStep(int64_t frame, int64_t previousToken)>;

    std::shared_ptr<platform::ml::Model> decoder;
    std::shared_ptr<platform::ml::Model> joint;
    // What the networks saw, in call order.
    std::shared_ptr<std::vector<int64_t>> decoderTokens = std::make_shared<std::vector<int64_t>>();
    std::shared_ptr<std::vector<int64_t>> jointFrames = std::make_shared<std::vector<int64_t>>();
    // Guards the two records, so that several threads may run the networks at once.
    std::shared_ptr<std::mutex> recording = std::make_shared<std::mutex>();

    ScriptedTdtModels(int64_t encoderHiddenSize, Script script, TopK topK = TopK::none, int64_t layers = 2);

    // An encoder output [1, hidden, frames] (or [1, frames, hidden]) whose frame t holds t in element 0.
    static platform::ml::MultiArray encoderOutput(int64_t hiddenSize, int64_t frames, bool framesOnAxis1 = false);
};

}  // namespace vocalith::scripted
