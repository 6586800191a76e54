#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// The transformer's key/value cache after a voice was prefilled, as a published voice file stores it.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // Row-major [2, 1, S, 16, 64]: the keys of S positions, then their values.
        std::vector<float> cache;
        // The layer's position counter.
        int64_t offset = 0;
    };

    std::vector<LayerCache> layers;
    int cacheSeqLen = 0;
};

}  // namespace vocalith
