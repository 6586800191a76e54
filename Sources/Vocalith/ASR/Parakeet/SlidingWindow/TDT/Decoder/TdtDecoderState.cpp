/*
 * Creates, deep-copies, refreshes and zeroes the prediction network's two LSTM arrays.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include "Vocalith/Shared/ANEMemoryUtils.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::MultiArray;

TdtDecoderState::TdtDecoderState(int64_t decoderLayers)
    : hiddenState(ANEMemoryUtils::createAlignedArray({decoderLayers, 1, hiddenSize}, DataType::float32, true)),
      cellState(ANEMemoryUtils::createAlignedArray({decoderLayers, 1, hiddenSize}, DataType::float32, true)) {
    // Zeroes both arrays explicitly, whatever the allocator left in them.
    reset();
}

TdtDecoderState TdtDecoderState::copyOf(const TdtDecoderState& other) {
    TdtDecoderState copy = other;
    // Fresh arrays replace the handles that the plain copy shares with `other`, so later writes to
    // the copy's state leave the original untouched.
    copy.hiddenState = MultiArray(other.hiddenState.shape(), DataType::float32);
    copy.cellState = MultiArray(other.cellState.shape(), DataType::float32);
    MultiArray::copy(other.hiddenState, copy.hiddenState);
    MultiArray::copy(other.cellState, copy.cellState);
    copy.predictorOutput.reset();
    return copy;
}

// The returned outputs replace the fields, so the state may afterwards hold different array
// objects. PredictionNetwork notices this through isSameArray and rebinds.
void TdtDecoderState::update(const platform::ml::FeatureProvider& output) {
    if (MultiArray h = output.multiArray("h_out")) hiddenState = h;
    if (MultiArray c = output.multiArray("c_out")) cellState = c;
}

// Declared const because it writes through the handles into the buffers without changing the
// handles themselves.
void TdtDecoderState::reset() const {
    for (const MultiArray* array : {&hiddenState, &cellState}) {
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, 0.0);
    }
}

}  // namespace vocalith
