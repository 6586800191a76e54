/*
 * Tests TtsKvCache::seed, which copies one slice per layer of a key array and a value array into
 * model-state buffers named kv_k_<layer> and kv_v_<layer>. stateOf builds the target state from a
 * FunctionModel whose description declares only float16 state buffers of a given length. The tests
 * cover strided sources read in logical order, the MissingBuffer policy, and a buffer whose size
 * does not match one layer.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/TTS/Shared/TtsKvCache.hpp"

namespace vocalith {
namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;

// Each named buffer gets the same element count, so callers pick the per-layer length through
// `elements`.
platform::ml::ModelState stateOf(const std::vector<std::string>& names, int64_t elements) {
    platform::ml::ModelDescription description;
    for (const std::string& name : names) {
        platform::ml::FeatureDescription buffer;
        buffer.name = name;
        buffer.dataType = DataType::float16;
        buffer.shape = {elements};
        description.states.push_back(buffer);
    }
    // The prediction function returns an empty provider and never runs here, because only
    // makeState() is used.
    return platform::ml::FunctionModel::make(description, [](const auto&, auto*) { return platform::ml::FeatureProvider{}; })
        ->makeState();
}

TEST(TtsKvCacheTest, SeedsStridedCachesInLogicalOrder) {
    // [2 layers, 3 values] stored transposed: storage order would hand layer 0 the values 0, 3, 1.
    std::vector<float> storage{0, 3, 1, 4, 2, 5};
    // With strides {1, 2}, element (layer, i) is storage[layer + 2i], so layer 0 reads 0, 1, 2 and
    // layer 1 reads 3, 4, 5.
    const MultiArray k = MultiArray::wrap(storage.data(), {2, 3}, DataType::float32, {1, 2});
    // v is contiguous 0, -1, …, -5, so layer 1's values are its last three elements.
    MultiArray v({6}, DataType::float32);
    for (int64_t i = 0; i < 6; ++i) v.setValue(i, -static_cast<double>(i));
    platform::ml::ModelState state = stateOf({"kv_k_0", "kv_v_0", "kv_k_1", "kv_v_1"}, 3);
    // The 2 and 3 are the layer count and the values per layer, and they match the 3-element
    // buffers.
    TtsKvCache::seed(state, k, v, 2, 3, TtsKvCache::MissingBuffer::fail);
    EXPECT_EQ(state.array("kv_k_0").toFloats(), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(state.array("kv_k_1").toFloats(), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(state.array("kv_v_1").toFloats(), (std::vector<float>{-3, -4, -5}));
}

TEST(TtsKvCacheTest, AMissingBufferIsSkippedOrRefusedAsAsked) {
    MultiArray kv({6}, DataType::float32);
    kv.setValue(0, 7.0);
    platform::ml::ModelState partial = stateOf({"kv_k_0", "kv_v_0", "kv_k_1"}, 3);
    // kv_v_1 is absent, so the fail policy throws.
    EXPECT_THROW(TtsKvCache::seed(partial, kv, kv, 2, 3, TtsKvCache::MissingBuffer::fail), std::invalid_argument);
    // Fresh state buffers read as zero, so this shows the missing buffer is caught before any copy
    // happens.
    EXPECT_EQ(partial.array("kv_k_0").toFloats()[0], 0.0f) << "nothing written before the refusal";
    // With skip, the buffers that do exist are filled; 7.0 survives the float32 → float16
    // conversion exactly.
    TtsKvCache::seed(partial, kv, kv, 2, 3, TtsKvCache::MissingBuffer::skip);
    EXPECT_EQ(partial.array("kv_k_0").toFloats()[0], 7.0f);

    // A buffer larger than one layer has another layout.
    platform::ml::ModelState wider = stateOf({"kv_k_0", "kv_v_0", "kv_k_1", "kv_v_1"}, 4);
    // Skip covers only absent buffers; a 4-element buffer against 3 values per layer still throws.
    EXPECT_THROW(TtsKvCache::seed(wider, kv, kv, 2, 3, TtsKvCache::MissingBuffer::skip), std::invalid_argument);
}

}  // namespace
}  // namespace vocalith
