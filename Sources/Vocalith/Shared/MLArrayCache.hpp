#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// Idle model-input arrays by shape and data type, so a recogniser can take one before a prediction and
// give it back after. At most 100 idle arrays in all, shared out evenly among keys. Thread-safe.
class MLArrayCache {
public:
    static constexpr int maxCacheSize = 100;

    struct CacheKey {
        platform::ml::Shape shape;
        platform::ml::DataType dataType = platform::ml::DataType::float32;
        bool operator==(const CacheKey&) const = default;
    };

    MLArrayCache() = default;
    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // The last array given back for this key (not cleared), else a new zero-filled aligned one. Throws the
    // errors of ANEMemoryUtils::createAlignedArray.
    platform::ml::MultiArray getArray(const platform::ml::Shape& shape, platform::ml::DataType dataType);
    // Keeps the array for reuse unless its key already holds its share; an array taken from the cache
    // must not be used after it is given back.
    void returnArray(const platform::ml::MultiArray& array);
    // Fills each key with min(100 / pairs, 5) fresh arrays; a pair whose arrays cannot all be made is skipped.
    void prewarm(const std::vector<std::pair<platform::ml::Shape, platform::ml::DataType>>& shapes);
    void clear();

    // Idle arrays under a key, and keys known, for diagnostics.
    std::size_t idleCount(const platform::ml::Shape& shape, platform::ml::DataType dataType) const;
    std::size_t keyCount() const;

private:
    struct KeyHash {
        std::size_t operator()(const CacheKey& key) const;
    };

    mutable std::mutex lock_;
    std::unordered_map<CacheKey, std::vector<platform::ml::MultiArray>, KeyHash> cache_;
};

// The process-wide cache the batch recogniser uses; never destroyed.
MLArrayCache& sharedMLArrayCache();

}  // namespace vocalith
