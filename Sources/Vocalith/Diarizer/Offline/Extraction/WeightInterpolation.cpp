/*
 * Builds a linear-resampling plan once for a pair of lengths and applies it to any number of
 * weight vectors. The constructor works out two neighbouring input indices and their blend weights
 * for each output sample, and interpolate adds the two weighted inputs. The four vectors stay
 * parallel, with one entry per output sample. The highest input index any entry reads is recorded,
 * so a short input is refused before any read.
 */
#include "Vocalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocalith::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength)
    : outputLength(std::max<int64_t>(0, outputLength)) {
    // An input length below 1 is treated as 1, so every index collapses to 0 rather than dividing
    // by zero.
    inputLength = std::max<int64_t>(1, inputLength);
    const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const auto count = static_cast<std::size_t>(this->outputLength);
    lowerIndices.reserve(count);
    upperIndices.reserve(count);
    lowerWeights.reserve(count);
    upperWeights.reserve(count);
    for (int64_t i = 0; i < this->outputLength; ++i) {
        // Maps output centre i + 0.5 back onto the input and shifts it to index space. For
        // example, input 4 and output 8 give scale 2, so i=1 lands at 0.25 (weights 0.75 on index
        // 0 and 0.25 on index 1), and i=0 lands at -0.25, which is clamped to 0.
        float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (position <= 0) position = 0;
        else if (position > static_cast<float>(inputLength - 1)) position = static_cast<float>(inputLength - 1);
        const auto lower = static_cast<int64_t>(std::floor(position));
        // At the last input index, lower and upper coincide with fraction 0. For example, i=7
        // above reaches 3.25, is clamped to 3 and reads only index 3.
        const int64_t upper = std::min(inputLength - 1, lower + 1);
        const float fraction = position - static_cast<float>(lower);
        lowerIndices.push_back(lower);
        upperIndices.push_back(upper);
        lowerWeights.push_back(1 - fraction);
        upperWeights.push_back(fraction);
        maxSourceIndex = std::max(maxSourceIndex, upper);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
    if (input.empty()) return {};
    // One comparison with maxSourceIndex covers every index the loop below reads.
    if (static_cast<int64_t>(input.size()) <= maxSourceIndex) {
        throw std::invalid_argument("interpolation input shorter than its plan");
    }
    std::vector<float> output(static_cast<std::size_t>(outputLength));
    for (std::size_t i = 0; i < output.size(); ++i) {
        const float low = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i];
        const float high = input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
        output[i] = low + high;
    }
    return output;
}

}  // namespace vocalith::WeightInterpolation
