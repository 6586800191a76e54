#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtJointInputProvider.hpp"

namespace vocalith {

// The reading of one joint call.
struct TdtJointDecision {
    int64_t tokenId = 0;
    float probability = 0;
    int64_t durationBin = 0;
    std::optional<std::vector<int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// Joint-network calls with preallocated output backings, and the checks on what the models return.
// Every failure is ASRError (processingFailed) except the models' own prediction errors.
class TdtModelInference {
public:
    // Backs each one-element decision output of the joint model with an array of its declared shape.
    explicit TdtModelInference(const platform::ml::Model& jointModel);

    // Copies frame `timeIndex` into the encoder step (the decoder step is already prepared), runs the
    // joint network and reads its decision.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                      const platform::ml::Model& model, float* encoderDestPtr,
                                      int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
                                      bool needsTopK) const;

    // Copies a prediction-network projection ([1, 640, 1] or [1, 1, 640]) into a [1, 640, 1] decoder step,
    // a new aligned one when `destination` is empty.
    static platform::ml::MultiArray normalizeDecoderProjection(const platform::ml::MultiArray& projection,
                                                               const platform::ml::MultiArray& destination = {});

    static std::optional<std::vector<int64_t>> extractInt32Array(const platform::ml::FeatureProvider& from,
                                                                 std::string_view key);
    static std::optional<std::vector<float>> extractFloat32Array(const platform::ml::FeatureProvider& from,
                                                                 std::string_view key);
    // The decision in a joint output, with the top-K pair when asked for.
    static TdtJointDecision readDecision(const platform::ml::FeatureProvider& output, bool needsTopK);

private:
    platform::ml::PredictionOptions predictionOptions_;
};

}  // namespace vocalith
