/*
 * Wraps a rank-3 float32 encoder output with batch 1 and finds the hidden axis by matching the
 * expected hidden size against dimension 1, then dimension 2. It records the element strides of
 * both axes. The constructor does all shape and type validation once. copyFrame and
 * validFramesAreFinite then walk a raw float pointer using those strides and the offset of frame
 * 0. The number of readable frames is the smaller of the time dimension and the caller's valid
 * length.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {

using platform::ml::DataType;

namespace {

// Used by copyFrame to keep sizes and strides within the 32-bit range before any copying.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

EncoderFrameView::EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int64_t validLength,
                                   int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(encoderOutput) {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid encoder output shape: " + platform::ml::describeShape(shape));
    }
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // Dimension 1 is tested first, so a square shape such as [1, 640, 640] is read as
    // hidden-before-time.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + platform::ml::describeShape(shape) +
                                         ", expected " + std::to_string(expectedHiddenSize));
    }
    timeStride = encoderOutput.strides()[static_cast<std::size_t>(timeAxis)];
    hiddenStride = encoderOutput.strides()[static_cast<std::size_t>(hiddenAxis)];
    // Example: a time dimension of 188 with validLength 150 gives 150 frames. A validLength of
    // zero or below gives a count under 1 and the throw below.
    count = std::min(shape[static_cast<std::size_t>(timeAxis)], validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (encoderOutput.dataType() != DataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(platform::ml::dataTypeName(encoderOutput.dataType())));
    }
    basePointer = encoderOutput.data<float>();
    // Our arrays never have negative strides; were one to appear, frame 0 would sit at the far end.
    timeBaseOffset = timeStride < 0 ? -timeStride * (shape[static_cast<std::size_t>(timeAxis)] - 1) : 0;
}

void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
    if (index < 0 || index >= count) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    // Strides count floats, not bytes, because they are added to a float pointer; frame 0 sits at
    // timeBaseOffset.
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    // When both sides are contiguous, the frame is one block move. memmove tolerates overlap, and
    // the pointer test skips copying a buffer onto itself.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        return;
    }
    // Gathers with both strides. Example: hidden-first shape [1, 640, 188] has hiddenStride 188,
    // so with destinationStride 1 every 188th source float lands in consecutive destination slots.
    for (int64_t h = 0; h < hiddenSize; ++h) destination[h * destinationStride] = source[h * hiddenStride];
}

// Checks every value of every valid frame with no early exit; `&=` keeps a single false once it is
// seen.
bool EncoderFrameView::validFramesAreFinite() const {
    bool finite = true;
    for (int64_t t = 0; t < count; ++t) {
        const float* frame = basePointer + t * timeStride + timeBaseOffset;
        for (int64_t h = 0; h < hiddenSize; ++h) finite &= std::isfinite(frame[h * hiddenStride]);
    }
    return finite;
}

}  // namespace vocalith
