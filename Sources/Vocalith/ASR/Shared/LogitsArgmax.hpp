#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

namespace LogitsArgmax {

// The best id of each of the first `frames` frames of a [1, F, V] logits array, the lowest id on ties. NaN
// never wins. Throws ASRError::processingFailed when the array is not three-dimensional, has fewer than
// `frames` frames or its storage does not reach the last frame.
std::vector<int64_t> argmaxPerFrame(const platform::ml::MultiArray& logits, int64_t frames);

// The index of the first largest score: ties go to the lowest index, NaN never wins, and scores that are
// all at or below the most negative finite float (or none) give 0.
int64_t argmax(std::span<const float> scores);

}  // namespace LogitsArgmax

}  // namespace vocalith
