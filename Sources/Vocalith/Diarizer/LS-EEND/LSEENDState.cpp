/*
 * Builds, zeroes and duplicates the six recurrent-state arrays of the LS-EEND model. The metadata
 * constructor validates the metadata first, then allocates each array through ANEMemoryUtils with
 * the shapes listed in the header. `reset` and both `copy` methods walk the same fixed list of six
 * arrays from `arraysOf`, and that list's order pairs the source and target arrays one to one.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDState.hpp"

#include <array>
#include <cstring>

#include "Vocalith/Shared/ANEMemoryUtils.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

ml::MultiArray aligned(const ml::Shape& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, ml::DataType::float32, true);
}

// Padding included, so a zeroed array holds no stale value anywhere a strided reader could look.
void zeroFill(const ml::MultiArray& array) {
    // A null array is skipped, so resetting a default-constructed state writes nothing.
    if (!array) return;
    const std::int64_t elements = ANEMemoryUtils::span(array.shape(), array.strides());
    if (elements > 0) {
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(elements) * ANEMemoryUtils::getElementSize(array.dataType()));
    }
}

// The order of this list is the pairing that `copy(to)` relies on: entry i of one state is copied
// into entry i of the other.
std::array<const ml::MultiArray*, 6> arraysOf(const LSEENDState& state) {
    return {&state.encRetKv, &state.encRetScale, &state.encConvCache, &state.cnnWindow, &state.decRetKv,
            &state.decRetScale};
}

}  // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& metadata) {
    metadata.validate();
    const std::int64_t head = metadata.headDim();
    encRetKv = aligned({metadata.encNLayers, 1, metadata.nHeads, head, head});
    encRetScale = aligned({metadata.encNLayers, 1});
    encConvCache = aligned({metadata.encNLayers, 1, metadata.convKernelSize, metadata.nUnits});
    // The window is twice the delay in frames; for example, a convDelay of 4 gives [1, nUnits, 8].
    cnnWindow = aligned({1, metadata.nUnits, 2 * metadata.convDelay});
    decRetKv = aligned({metadata.decNLayers, metadata.maxNspks, metadata.nHeads, head, head});
    decRetScale = aligned({metadata.decNLayers, 1});
}

LSEENDState::LSEENDState(ml::MultiArray encRetKv, ml::MultiArray encRetScale, ml::MultiArray encConvCache,
                         ml::MultiArray cnnWindow, ml::MultiArray decRetKv, ml::MultiArray decRetScale)
    : encRetKv(std::move(encRetKv)), encRetScale(std::move(encRetScale)), encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)), decRetKv(std::move(decRetKv)), decRetScale(std::move(decRetScale)) {}

// It can be const because only the array contents change; the handles themselves stay the same, so
// every copy of this state that shares them sees the zeros.
void LSEENDState::reset() const {
    for (const auto* array : arraysOf(*this)) zeroFill(*array);
}

LSEENDState LSEENDState::copy() const {
    // Each new array takes the source's own shape and data type rather than float32, so a state
    // built from six given arrays keeps their types.
    auto duplicate = [](const ml::MultiArray& source) {
        auto result = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
        ml::MultiArray::copy(source, result);
        return result;
    };
    return {duplicate(encRetKv), duplicate(encRetScale), duplicate(encConvCache),
            duplicate(cnnWindow), duplicate(decRetKv), duplicate(decRetScale)};
}

// The target must already hold arrays of the same shapes. Its handles are kept, so every state
// value sharing them sees the copied elements.
void LSEENDState::copy(const LSEENDState& to) const {
    auto source = arraysOf(*this);
    auto target = arraysOf(to);
    for (std::size_t i = 0; i < source.size(); ++i) ml::MultiArray::copy(*source[i], *target[i]);
}

}  // namespace vocalith
