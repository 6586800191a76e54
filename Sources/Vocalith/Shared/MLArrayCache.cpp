/*
 * Pools reusable model-input arrays, keyed by shape and data type, behind one mutex. getArray pops
 * the array most recently given back for a key or allocates a fresh aligned one. returnArray
 * pushes an array back unless its key already holds its share of the 100-array budget. prewarm
 * fills keys ahead of time. sharedMLArrayCache hands out a single leaked instance for the process.
 */
#include "Vocalith/Shared/MLArrayCache.hpp"

#include <algorithm>

#include "Vocalith/Shared/ANEMemoryUtils.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

std::size_t MLArrayCache::KeyHash::operator()(const CacheKey& key) const {
    std::size_t hash = std::hash<int>()(static_cast<int>(key.dataType));
    // Mixes the dimensions in order with a multiplier, so [2,3] and [3,2] usually hash apart;
    // equality still compares whole keys.
    for (int64_t dim : key.shape) hash = hash * 1000003u ^ std::hash<int64_t>()(dim);
    return hash;
}

MultiArray MLArrayCache::getArray(const Shape& shape, DataType dataType) {
    {
        std::lock_guard guard(lock_);
        const auto found = cache_.find(CacheKey{shape, dataType});
        // A key can remain with an empty vector after all its arrays were taken; that counts as a
        // miss.
        if (found != cache_.end() && !found->second.empty()) {
            MultiArray array = std::move(found->second.back());
            found->second.pop_back();
            return array;
        }
    }
    // The allocation runs after the lock is released, so other threads are not held up by it.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const MultiArray& array) {
    if (!array) return;
    CacheKey key{array.shape(), array.dataType()};
    std::lock_guard guard(lock_);
    // The share is 100 divided by the current key count: with 4 keys each keeps at most 25. A new
    // key is not yet counted, so with 100 keys the limit is 1; with 101 or more it is 0 and
    // nothing is kept.
    const std::size_t limit = static_cast<std::size_t>(maxCacheSize) / std::max<std::size_t>(1, cache_.size());
    const auto found = cache_.find(key);
    const std::size_t held = found == cache_.end() ? 0 : found->second.size();
    if (held >= limit) return;
    if (found == cache_.end()) {
        cache_.emplace(std::move(key), std::vector<MultiArray>{array});
    } else {
        found->second.push_back(array);
    }
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, DataType>>& shapes) {
    if (shapes.empty()) return;
    // With 10 pairs each key gets min(10, 5) = 5 arrays, and with 30 pairs min(3, 5) = 3. With
    // more than 100 pairs the count is 0 and empty vectors are stored.
    const std::size_t perPair = std::min<std::size_t>(static_cast<std::size_t>(maxCacheSize) / shapes.size(), 5);
    for (const auto& [shape, dataType] : shapes) {
        // Allocated outside the lock; stored only when all of them could be made.
        std::vector<MultiArray> arrays;
        try {
            for (std::size_t i = 0; i < perPair; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (...) {
            continue;
        }
        std::lock_guard guard(lock_);
        // insert_or_assign replaces whatever arrays were already idle under this key.
        cache_.insert_or_assign(CacheKey{shape, dataType}, std::move(arrays));
    }
}

void MLArrayCache::clear() {
    // released is declared before the guard, so it is destroyed after the lock is released and the
    // arrays are freed outside the lock.
    std::unordered_map<CacheKey, std::vector<MultiArray>, KeyHash> released;
    std::lock_guard guard(lock_);
    released.swap(cache_);
}

std::size_t MLArrayCache::idleCount(const Shape& shape, DataType dataType) const {
    std::lock_guard guard(lock_);
    const auto found = cache_.find(CacheKey{shape, dataType});
    return found == cache_.end() ? 0 : found->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard guard(lock_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    // Allocated and never deleted, so the cache stays usable while other static objects are
    // destroyed.
    static MLArrayCache* const cache = new MLArrayCache();
    return *cache;
}

}  // namespace vocalith
