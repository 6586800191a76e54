#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/FeatureValue.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDState.hpp"

namespace vocalith {

// The model inputs of one chunk. The new state is written over the state it was read from (the output
// backings point at the state arrays), so nothing is copied between chunks. No lock: it belongs to one
// feature provider.
class LSEENDInput {
public:
    static constexpr std::string_view probsOutput = "probs";

    // The given state, or a fresh zero state; array creation errors propagate.
    LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state);
    LSEENDInput(const LSEENDInput&) = delete;
    LSEENDInput& operator=(const LSEENDInput&) = delete;

    const LSEENDState& state() const { return state_; }
    // Re-points the output backings at the new arrays.
    void setState(LSEENDState state);
    std::int64_t warmupFrames = 0;

    std::set<std::string> featureNames() const;
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const;
    // The inputs as the platform's provider, built once per state.
    const platform::ml::FeatureProvider& provider() const { return provider_; }
    const platform::ml::PredictionOptions& predictionOptions() const { return predictionOptions_; }

    void refreshOutputBackings();
    void resetState() { state_.reset(); }
    // Each buffer must have its array's element count (the mask is checked first); without a warm-up
    // count, the mask's zeros are counted. Throws LSEENDError (invalidInputSize) and then changes nothing.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames);

    const platform::ml::MultiArray& melFeatures() const { return melFeatures_; }  // [1, melFrames, nMels]
    const platform::ml::MultiArray& decoderMask() const { return decoderMask_; }  // [chunkSize]
    const platform::ml::MultiArray& outputProbs() const { return outputProbs_; }  // [1, chunkSize, maxSpeakers]

private:
    LSEENDState state_;
    platform::ml::MultiArray melFeatures_;
    platform::ml::MultiArray decoderMask_;
    platform::ml::MultiArray outputProbs_;
    platform::ml::PredictionOptions predictionOptions_;
    platform::ml::FeatureProvider provider_;
};

}  // namespace vocalith
