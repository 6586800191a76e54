#pragma once

#include <cstdint>
#include <optional>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The prediction network's state carried from one window to the next. A plain copy shares the two LSTM
// arrays (every decode writes them in place); `copyOf` is the deep copy.
struct TdtDecoderState {
    static constexpr int64_t hiddenSize = 640;

    platform::ml::MultiArray hiddenState;
    platform::ml::MultiArray cellState;
    std::optional<int64_t> lastToken;
    std::optional<platform::ml::MultiArray> predictorOutput;
    std::optional<int64_t> timeJump;

    // Zeroed aligned arrays of shape [decoderLayers, 1, 640]; allocation failures are thrown.
    explicit TdtDecoderState(int64_t decoderLayers);
    // The same; kept for callers written against the non-throwing name, it throws as well.
    static TdtDecoderState make(int64_t decoderLayers) { return TdtDecoderState(decoderLayers); }
    // Deep copy: new arrays with equal contents, the last token and time jump, and no cached output.
    static TdtDecoderState copyOf(const TdtDecoderState& other);

    // Takes "h_out" and "c_out" from a prediction-network output; a missing one leaves its field alone.
    void update(const platform::ml::FeatureProvider& output);

    // Zeroes both LSTM arrays.
    void reset() const;
};

}  // namespace vocalith
