#pragma once

#include <cstdint>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// Reads one encoder frame at a time whether the model put the hidden axis before or after time.
struct EncoderFrameView {
    int64_t hiddenSize = 0;
    int64_t count = 0;
    platform::ml::MultiArray array;
    int timeAxis = 1;
    int hiddenAxis = 2;
    int64_t timeStride = 0;
    int64_t hiddenStride = 0;
    int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;

    // Throws ASRError (processingFailed) for a shape, batch, hidden size or data type it cannot read, or
    // when no frame is valid.
    EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int64_t validLength, int64_t expectedHiddenSize);

    // Writes frame `index` to every `destinationStride`-th float of `destination`; allocates nothing.
    void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

    // Whether the valid frames hold finite numbers only; the frames past them are padding, which an
    // encoder may leave as it likes.
    bool validFramesAreFinite() const;
};

}  // namespace vocalith
