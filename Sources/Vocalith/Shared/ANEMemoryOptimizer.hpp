#pragma once

#include <cstdint>
#include <iterator>
#include <mutex>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// A pool of named, reusable model arrays plus copies and views, each failure reported as a DiarizerError.
// Callers that ask for the same key, shape and type share one array: use distinct keys per concurrent use.
class ANEMemoryOptimizer {
public:
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // A zero-filled aligned array; throws DiarizerError (memoryAllocationFailed) on any failure.
    platform::ml::MultiArray createAlignedArray(const platform::ml::Shape& shape, platform::ml::DataType dataType);
    // The pooled array under `key` when its shape and type match, else a new zero-filled one stored there.
    platform::ml::MultiArray getPooledBuffer(const std::string& key, const platform::ml::Shape& shape,
                                             platform::ml::DataType dataType);
    void initializePooledBuffer(const std::string& key, const platform::ml::Shape& shape,
                                platform::ml::DataType dataType);
    void clearBufferPool();

    // Writes floats into a float32 array's storage as one run starting `offset` elements in, and with
    // `pad` zeroes the rest of the run. Other data types and offsets outside 0...count do nothing.
    void optimizedCopy(std::span<const float> source, const platform::ml::MultiArray& destination, int64_t offset,
                       bool pad);
    template <std::ranges::input_range Floats>
        requires(!std::is_convertible_v<const Floats&, std::span<const float>>)
    void optimizedCopy(const Floats& source, const platform::ml::MultiArray& destination, int64_t offset, bool pad);

    // A view with the padded strides of `shape`; throws DiarizerError (invalidArrayBounds) when it would
    // reach past the source.
    platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source,
                                                const platform::ml::Shape& shape, int64_t offset);

private:
    // The writable run of a float32 destination (0 elements when the copy must do nothing).
    static std::span<float> copyTarget(const platform::ml::MultiArray& destination, int64_t offset);

    std::unordered_map<std::string, platform::ml::MultiArray> bufferPool_;
    std::mutex bufferLock_;
};

template <std::ranges::input_range Floats>
    requires(!std::is_convertible_v<const Floats&, std::span<const float>>)
void ANEMemoryOptimizer::optimizedCopy(const Floats& source, const platform::ml::MultiArray& destination,
                                       int64_t offset, bool pad) {
    const std::span<float> target = copyTarget(destination, offset);
    std::size_t written = 0;
    for (auto it = std::ranges::begin(source); it != std::ranges::end(source) && written < target.size(); ++it) {
        target[written++] = static_cast<float>(*it);
    }
    if (pad) std::fill(target.begin() + static_cast<std::ptrdiff_t>(written), target.end(), 0.0f);
}

}  // namespace vocalith
