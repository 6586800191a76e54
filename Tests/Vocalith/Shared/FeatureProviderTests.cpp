/*
 * Checks that zero-copy feature providers pass a model output on as the next model's input by
 * sharing the same array, not copying it. A chain whose source feature is missing yields an empty
 * result instead of a provider. The cache tests fix how MLArrayCache reuses returned arrays: it
 * keys them by shape and data type, hands back the most recently returned array first, caps how
 * many arrays stay idle, and makes prewarm fill fewer arrays per key as the number of keys grows.
 */
#include <gtest/gtest.h>

#include "Vocalith/Shared/MLArrayCache.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Vocalith/Shared/ZeroCopyFeatureProvider.hpp"

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::Shape;
using vocalith::MLArrayCache;
using vocalith::ZeroCopyDiarizerFeatureProvider;
using vocalith::ZeroCopyFeatureProvider;

// The chained provider exposes only the new name: the source name "embedding" is not carried over,
// so looking it up gives nothing.
TEST(ZeroCopyFeatureProvider, ChainsOutputsWithoutCopying) {
    const MultiArray embeddings({1, 256}, DataType::float32);
    const FeatureProvider output{{"embedding", embeddings}};
    const auto next = ZeroCopyFeatureProvider::chain(output, "embedding", "input");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->featureNames(), (std::set<std::string>{"input"}));
    EXPECT_TRUE(next->multiArray("input").isSameArray(embeddings));
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(output, "logits", "input"));
    EXPECT_FALSE(next->featureValue("embedding"));

    const MultiArray mask({1, 3}, DataType::float32);
    // The embedding goes in under "mask" and replaces the "mask" entry in the extras, while other
    // extras such as "extra" pass through unchanged.
    const auto diarizer = ZeroCopyDiarizerFeatureProvider::chain(
        output, "embedding", "mask", {{"mask", mask}, {"extra", FeatureValue::int64(7)}});
    ASSERT_TRUE(diarizer);
    EXPECT_EQ(diarizer->featureNames(), (std::set<std::string>{"extra", "mask"}));
    EXPECT_TRUE(diarizer->multiArray("mask").isSameArray(embeddings));
    EXPECT_EQ(diarizer->featureValue("extra")->int64Value(), 7);
    // The chain fails on a missing source name even when no extras are given.
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(output, "missing", "mask", {}));
}

TEST(ZeroCopyDiarizerFeatureProvider, BatchPairsUpToTheShorterList) {
    // Three waveforms but only two masks: batchProvider builds one provider per pair and drops the
    // third waveform. Each provider shares both of its arrays.
    std::vector<MultiArray> waveforms(3, MultiArray());
    for (auto& waveform : waveforms) waveform = MultiArray({1, 160000}, DataType::float32);
    const std::vector<MultiArray> masks{MultiArray({1, 3}, DataType::float32), MultiArray({1, 3}, DataType::float32)};
    const auto providers = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    ASSERT_EQ(providers.size(), 2u);
    for (std::size_t i = 0; i < providers.size(); ++i) {
        EXPECT_EQ(providers[i].featureNames(), (std::set<std::string>{"mask", "waveform"}));
        EXPECT_TRUE(providers[i].multiArray("waveform").isSameArray(waveforms[i]));
        EXPECT_TRUE(providers[i].multiArray("mask").isSameArray(masks[i]));
    }
}

// getArray on an empty cache allocates and registers no key, so keyCount stays 0. Shape {1, 80}
// gets row-major strides {80, 1}.
TEST(MLArrayCache, ReusesReturnedArraysLastInFirstOut) {
    MLArrayCache cache;
    const Shape shape{1, 80};
    const MultiArray fresh = cache.getArray(shape, DataType::float32);
    EXPECT_EQ(cache.keyCount(), 0u);
    EXPECT_EQ(fresh.strides(), (Shape{80, 1}));
    fresh.setValue(0, 2.0);

    // a is a copy of fresh that shares its storage, so the 2.0 written through fresh is visible
    // through a.
    const MultiArray a = fresh;
    const MultiArray b = cache.getArray(shape, DataType::float32);
    cache.returnArray(a);
    cache.returnArray(b);
    // a was returned first and b second, so b comes back first.
    EXPECT_TRUE(cache.getArray(shape, DataType::float32).isSameArray(b));
    const MultiArray again = cache.getArray(shape, DataType::float32);
    EXPECT_TRUE(again.isSameArray(a));
    EXPECT_EQ(again.value(0), 2.0);  // not cleared on the way back
    // The key for this shape is now empty, so the next get allocates a new array.
    EXPECT_FALSE(cache.getArray(shape, DataType::float32).isSameArray(a));
    EXPECT_EQ(cache.keyCount(), 1u);  // the emptied key stays

    // clear drops both the idle arrays and the keys, so the array after it is new and zero-filled
    // instead of the reused a.
    cache.returnArray(a);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
    const MultiArray afterClear = cache.getArray(shape, DataType::float32);
    EXPECT_FALSE(afterClear.isSameArray(a));
    EXPECT_EQ(afterClear.value(0), 0.0);
}

// Keys {1}, {2} and {3} each hold one array. Of the 40 returns to key {1}, only 33 stay idle and
// the rest are dropped.
TEST(MLArrayCache, SharesItsBudgetAmongKeys) {
    MLArrayCache cache;
    for (int64_t key = 1; key <= 3; ++key) cache.returnArray(MultiArray({key}, DataType::float32));
    for (int i = 0; i < 40; ++i) cache.returnArray(MultiArray({1}, DataType::float32));
    EXPECT_EQ(cache.idleCount({1}, DataType::float32), 33u);
    // The key type counts: the same shape as float16 is another key.
    cache.returnArray(MultiArray({1}, DataType::float16));
    EXPECT_EQ(cache.idleCount({1}, DataType::float16), 1u);

    // Prewarming 101 keys uses up the budget, so even a single later return to {1} is not kept.
    MLArrayCache crowded;
    std::vector<std::pair<Shape, DataType>> pairs;
    for (int64_t key = 1; key <= 101; ++key) pairs.push_back({{key}, DataType::float32});
    crowded.prewarm(pairs);
    crowded.returnArray(MultiArray({1}, DataType::float32));
    EXPECT_EQ(crowded.idleCount({1}, DataType::float32), 0u);
}

// The per-key fill shrinks as the key count grows: 1 key gets 5, 30 keys get 3 each, and 101 keys
// get none.
TEST(MLArrayCache, PrewarmFillsEachKey) {
    const auto pairs = [](int count) {
        std::vector<std::pair<Shape, DataType>> list;
        for (int64_t i = 1; i <= count; ++i) list.push_back({{2, i}, DataType::float16});
        return list;
    };
    const struct {
        int pairs;
        std::size_t perKey;
    } cases[] = {{1, 5}, {30, 3}, {101, 0}};
    for (const auto& c : cases) {
        MLArrayCache cache;
        cache.prewarm(pairs(c.pairs));
        EXPECT_EQ(cache.idleCount({2, 1}, DataType::float16), c.perKey) << c.pairs;
    }
    MLArrayCache cache;
    // An empty prewarm list creates no key.
    cache.prewarm({});
    EXPECT_EQ(cache.keyCount(), 0u);
    // A pair that cannot be allocated is skipped; the others are stored.
    cache.prewarm({{{int64_t{1} << 40, int64_t{1} << 20}, DataType::float32}, {{4}, DataType::float32}});
    EXPECT_EQ(cache.keyCount(), 1u);
    EXPECT_EQ(cache.idleCount({4}, DataType::float32), 5u);
    // sharedMLArrayCache returns the same instance on every call.
    EXPECT_EQ(&vocalith::sharedMLArrayCache(), &vocalith::sharedMLArrayCache());
}
