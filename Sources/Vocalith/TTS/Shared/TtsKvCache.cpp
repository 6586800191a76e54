/*
 * Copies a prefill model's key and value caches into a decode model's per-layer float16 state
 * buffers. Each cache array is first wrapped in a FloatSource, which yields its values as a dense
 * float32 pointer. seed then looks up and checks every state buffer by name and records where that
 * buffer's slice of the source starts. Only after all checks pass does it convert and write the
 * slices. The two FloatSource objects stay alive through the write loop because the recorded
 * pointers may point into their copies.
 */
#include "Vocalith/TTS/Shared/TtsKvCache.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

using platform::ml::DataType;
using platform::ml::MultiArray;

namespace {

// The cache's values as float32 in logical order: the model's own storage when it is already dense
// float32 (the usual case, hundreds of megabytes not worth copying), a converted copy otherwise.
class FloatSource {
public:
    // Rejects a null array, an array that is not float, and an array holding fewer than `needed`
    // values; values past `needed` are never read.
    FloatSource(const MultiArray& array, const char* name, int64_t needed) {
        if (!array || (array.dataType() != DataType::float32 && array.dataType() != DataType::float16))
            throw std::invalid_argument(std::string("prefill cache ") + name + " is not a float array");
        if (array.count() < needed)
            throw std::invalid_argument(std::string("prefill cache ") + name + " holds " +
                                        std::to_string(array.count()) + " values, expected " + std::to_string(needed));
        // Only dense float32 can be read in place. Float16 or strided storage goes through
        // toFloats, and values_ then points into copy_, so it is valid only while this object
        // lives.
        if (array.dataType() == DataType::float32 && array.isContiguous()) {
            values_ = array.data<float>();
        } else {
            copy_ = array.toFloats();
            values_ = copy_.data();
        }
    }
    const float* values() const { return values_; }

private:
    std::vector<float> copy_;
    const float* values_ = nullptr;
};

}  // namespace

void TtsKvCache::seed(platform::ml::ModelState& state, const MultiArray& kvK, const MultiArray& kvV,
                      int64_t layerCount, int64_t layerElements, MissingBuffer missing) {
    if (layerCount < 0 || layerElements < 0) throw std::invalid_argument("negative cache layout");
    // Layer L's values start at L × layerElements. With 2 layers of 4 values, needed is 8 and
    // layer 1 reads source indices 4 to 7.
    const int64_t needed = layerCount * layerElements;
    const FloatSource k(kvK, "kv_k", needed);
    const FloatSource v(kvV, "kv_v", needed);

    struct Target {
        MultiArray buffer;
        const float* values;
    };
    std::vector<Target> targets;
    for (int64_t layer = 0; layer < layerCount; ++layer) {
        for (const auto& [prefix, source] : {std::pair{"kv_k_", &k}, std::pair{"kv_v_", &v}}) {
            const std::string name = prefix + std::to_string(layer);
            MultiArray buffer = state.array(name);
            if (!buffer) {
                // With skip, a missing buffer is left out and the remaining layers are still
                // seeded.
                if (missing == MissingBuffer::skip) continue;
                throw std::invalid_argument("state buffer " + name + " missing");
            }
            if (buffer.dataType() != DataType::float16 || !buffer.isContiguous() || buffer.count() != layerElements)
                throw std::invalid_argument("state buffer " + name + " is not a float16 buffer of " +
                                            std::to_string(layerElements) + " values");
            targets.push_back({buffer, source->values() + layer * layerElements});
        }
    }
    // Writing starts only once every buffer has passed its checks, so a throw above leaves the
    // state untouched. Each float32 is narrowed to float16 here.
    for (const Target& target : targets) {
        auto* out = target.buffer.data<_Float16>();
        for (int64_t i = 0; i < layerElements; ++i) out[i] = static_cast<_Float16>(target.values[i]);
    }
}

}  // namespace vocalith
