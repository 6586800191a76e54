#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/ModelState.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// Moving numbers between model arrays and plain memory for the Chatterbox pipelines.
class ChatterboxMLSupport {
public:
    ChatterboxMLSupport() = delete;

    // The elements dense and row-major as float32. The innermost dimension must be contiguous; outer
    // dimensions may have any strides. Throws ChatterboxError (processingFailed) for another innermost
    // stride or an element type other than float16 or float32.
    static std::vector<float> floatBuffer(const platform::ml::MultiArray& array);

    // The named model output as floats. Throws ChatterboxError (processingFailed) with `missing` when the
    // output is absent, and when it holds fewer than `atLeast` values, so no read runs past it.
    static std::vector<float> output(const platform::ml::FeatureProvider& outputs, std::string_view name,
                                     size_t atLeast, const std::string& missing);

    // Copies the prefill caches (layer-major, `layerElements` per layer) into the decode state's float16
    // buffers "kv_k_<L>" and "kv_v_<L>". A buffer the state does not hold is skipped. Throws
    // ChatterboxError (processingFailed), before touching the state, when the prefill outputs are too
    // short or a buffer is not a dense float16 array of exactly `layerElements` values.
    static void seedState(platform::ml::ModelState& state, const platform::ml::MultiArray& kvK,
                          const platform::ml::MultiArray& kvV, int64_t layerCount, int64_t layerElements);
};

}  // namespace vocalith
