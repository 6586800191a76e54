#pragma once

#include <cstdint>

#include "Platform/ML/ModelState.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// Seeding the key/value cache of a stateful decode model from the caches its prefill model returned.
class TtsKvCache {
public:
    TtsKvCache() = delete;

    // What to do when the state lacks a layer's buffer.
    enum class MissingBuffer { skip, fail };

    // Copies the prefill caches (layer-major, `layerElements` per layer, read in logical order) into the
    // state's float16 buffers "kv_k_<L>" and "kv_v_<L>". Throws std::invalid_argument, before touching the
    // state, when the prefill caches are not float arrays of at least layerCount × layerElements values or
    // a buffer is not a dense float16 array of exactly `layerElements` values: a buffer of another size
    // has another layout, and seeding it would scramble the cache or run past it.
    static void seed(platform::ml::ModelState& state, const platform::ml::MultiArray& kvK,
                     const platform::ml::MultiArray& kvV, int64_t layerCount, int64_t layerElements,
                     MissingBuffer missing);
};

}  // namespace vocalith
