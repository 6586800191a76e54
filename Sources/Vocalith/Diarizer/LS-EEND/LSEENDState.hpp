#pragma once

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"

namespace vocalith {

// The model's recurrent state: six aligned float arrays. Copying the value shares the arrays; `copy()`
// makes new ones. No lock: each state belongs to one feature provider, which serialises access.
struct LSEENDState {
    platform::ml::MultiArray encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
    platform::ml::MultiArray encRetScale;   // [encNLayers, 1]
    platform::ml::MultiArray encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    platform::ml::MultiArray cnnWindow;     // [1, nUnits, 2 convDelay]
    platform::ml::MultiArray decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
    platform::ml::MultiArray decRetScale;   // [decNLayers, 1]

    LSEENDState() = default;
    // Zero-filled arrays of the metadata's shapes; throws LSEENDError for metadata that cannot give them.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(platform::ml::MultiArray encRetKv, platform::ml::MultiArray encRetScale,
                platform::ml::MultiArray encConvCache, platform::ml::MultiArray cnnWindow,
                platform::ml::MultiArray decRetKv, platform::ml::MultiArray decRetScale);

    void reset() const;
    // New aligned arrays with the same shapes and elements.
    LSEENDState copy() const;
    // Element by element into another state's arrays of the same shapes.
    void copy(const LSEENDState& to) const;
};

}  // namespace vocalith
