/*
 * Reads single frames of a CTC output array as float rows through its strides; negative frame or
 * vocabulary counts are clamped to zero.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/LogitRows.hpp"

#include <algorithm>

namespace vocalith {

LogitRows::LogitRows(const platform::ml::MultiArray& array, int64_t frames, int64_t vocabulary, int64_t frameStride,
                     int64_t vocabularyStride)
    : array_(array),
      frames_(std::max<int64_t>(frames, 0)),
      vocabulary_(std::max<int64_t>(vocabulary, 0)),
      frameStride_(frameStride),
      vocabularyStride_(vocabularyStride) {}

std::vector<float> LogitRows::row(size_t t) const {
    if (vocabulary_ == 0) return {};
    // Row t starts at element t × frameStride, with entries vocabularyStride apart: with
    // vocabulary 1025, frameStride 1025 and stride 1, row 2 is elements 2050 to 3074.
    return array_.view(static_cast<int64_t>(t) * frameStride_, {vocabulary_}, {vocabularyStride_}).toFloats();
}

}  // namespace vocalith
