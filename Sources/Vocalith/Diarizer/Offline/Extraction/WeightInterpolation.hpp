#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// Linear resampling of a segmentation-frame weight vector to the embedding model's weight length, with
// sample centres mapped onto sample centres and the ends held flat.
namespace WeightInterpolation {

struct InterpolationCoefficients {
    std::vector<int64_t> lowerIndices;
    std::vector<int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    int64_t maxSourceIndex = 0;
    int64_t outputLength = 0;

    // Both lengths at least 1.
    InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

    // Empty for an empty input; otherwise `input` must hold more than maxSourceIndex values.
    std::vector<float> interpolate(const std::vector<float>& input) const;
};

}  // namespace WeightInterpolation

}  // namespace vocalith
