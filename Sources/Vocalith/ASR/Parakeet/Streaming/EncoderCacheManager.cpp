/*
 * Builds the state tensors that a cache-aware streaming encoder passes between chunks, and reads
 * their replacements back out of each encoder output. Initial caches are zero-filled arrays: float
 * for channel and time, int32 for length. After each chunk, replacementCache returns the matching
 * output array only when its shape equals the current cache; otherwise it throws. The caller then
 * keeps the old cache when a replacement is absent.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include <string>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith::EncoderCacheManager {

using platform::ml::DataType;
using platform::ml::MultiArray;

MultiArray createZeroArray(const platform::ml::Shape& shape, DataType dataType) {
    // Storage arrives zero-filled; clearing it again would only repeat that.
    return MultiArray(shape, dataType);
}

Caches createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, DataType::float32);
    caches.time = createZeroArray(config.timeShape, DataType::float32);
    caches.len = createZeroArray(config.lenShape, DataType::int32);
    return caches;
}

ExtractedCaches extractCachesFromOutput(const platform::ml::FeatureProvider& output, std::string_view channelKey,
                                        std::string_view timeKey, std::string_view lenKey) {
    // Each key is looked up independently, so any subset of the three may be absent.
    const auto find = [&](std::string_view key) -> std::optional<MultiArray> {
        MultiArray array = output.multiArray(key);
        if (!array) return std::nullopt;
        return array;
    };
    return {find(channelKey), find(timeKey), find(lenKey)};
}

std::optional<MultiArray> replacementCache(const platform::ml::FeatureProvider& output, std::string_view name,
                                           const MultiArray& current) {
    MultiArray array = output.multiArray(name);
    // An absent output yields nullopt so the caller can keep its current cache.
    if (!array) return std::nullopt;
    // Only the shape is compared; the element type is not checked.
    if (array.shape() != current.shape()) {
        throw ASRError::processingFailed("Encoder output " + std::string(name) + " has shape " +
                                         platform::ml::describeShape(array.shape()) + ", expected " +
                                         platform::ml::describeShape(current.shape()));
    }
    return array;
}

}  // namespace vocalith::EncoderCacheManager
