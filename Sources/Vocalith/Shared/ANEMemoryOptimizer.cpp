/*
 * Keeps model arrays in a mutex-guarded pool keyed by name, and wraps the shared memory helpers so
 * that their failures surface as DiarizerError. Copies write floats straight into an array's
 * storage, bounded by the smaller of its element count and its extent.
 */
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"

#include <algorithm>
#include <cstring>

#include "Vocalith/Shared/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

MultiArray ANEMemoryOptimizer::createAlignedArray(const Shape& shape, DataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        // Any exception, whatever its type, becomes memoryAllocationFailed, and the original cause
        // is not kept.
        throw DiarizerError::memoryAllocationFailed();
    }
}

MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape, DataType dataType) {
    std::lock_guard guard(bufferLock_);
    if (const auto found = bufferPool_.find(key); found != bufferPool_.end()) {
        // A key asked for with another shape or type gets a fresh array, which replaces the pooled
        // one.
        if (found->second.shape() == shape && found->second.dataType() == dataType) return found->second;
    }
    MultiArray array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const Shape& shape, DataType dataType) {
    std::lock_guard guard(bufferLock_);
    // Replaces any existing entry under `key`, even one whose shape and type already match.
    bufferPool_[key] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard guard(bufferLock_);
    bufferPool_.clear();
}

std::span<float> ANEMemoryOptimizer::copyTarget(const MultiArray& destination, int64_t offset) {
    if (!destination || destination.dataType() != DataType::float32) return {};
    // The run is the element count, but never more than the storage really holds.
    const int64_t total = std::min(destination.count(), destination.extent());
    // With a count of 100, offset 90 gives a 10-element run; offset 100 gives an empty run, and
    // offset 101 or -1 gives nothing at all.
    if (offset < 0 || offset > total) return {};
    return {destination.data<float>() + offset, static_cast<std::size_t>(total - offset)};
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const MultiArray& destination, int64_t offset,
                                       bool pad) {
    const std::span<float> target = copyTarget(destination, offset);
    const std::size_t n = std::min(target.size(), source.size());
    // memmove allows the source and target storage to overlap; source floats beyond the run are
    // dropped.
    if (n > 0) std::memmove(target.data(), source.data(), n * sizeof(float));
    if (pad && n < target.size()) std::memset(target.data() + n, 0, (target.size() - n) * sizeof(float));
}

MultiArray ANEMemoryOptimizer::createZeroCopyView(const MultiArray& source, const Shape& shape, int64_t offset) {
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // Only ANEMemoryError is translated; other exceptions pass through unchanged.
        throw DiarizerError::invalidArrayBounds();
    }
}

}  // namespace vocalith
