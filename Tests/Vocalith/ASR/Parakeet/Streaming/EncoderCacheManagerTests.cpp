/*
 * Checks the encoder cache helpers: a zeroed array has the requested size and type and a negative
 * dimension throws, the initial caches are all zeros, and extraction from an output picks out only
 * the named features present.
 */
#include <gtest/gtest.h>

#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

using namespace vocalith;
using namespace platform::ml;

TEST(EncoderCacheManagerTests, CreatesZeroedCachesAndReadsThemBack) {
    const MultiArray ints = EncoderCacheManager::createZeroArray({1, 2, 3}, DataType::int32);
    EXPECT_EQ(ints.count(), 6);
    EXPECT_EQ(ints.toFloats(), std::vector<float>(6, 0.0f));
    EXPECT_THROW(EncoderCacheManager::createZeroArray({-1}, DataType::float32), std::exception);

    // The three shapes are channel, time and length: 2·1·3·4 gives 24 zeros and 2·1·4·2 gives 16.
    const auto caches = EncoderCacheManager::createInitialCaches({{2, 1, 3, 4}, {2, 1, 4, 2}, {1}});
    EXPECT_EQ(caches.channel.toFloats(), std::vector<float>(24, 0.0f));
    EXPECT_EQ(caches.time.toFloats(), std::vector<float>(16, 0.0f));
    EXPECT_EQ(caches.len.dataType(), DataType::int32);
    EXPECT_EQ(caches.len.count(), 1);

    const FeatureProvider output{{"time_out", caches.time}};
    const auto extracted = EncoderCacheManager::extractCachesFromOutput(output, "channel_out", "time_out", "len_out");
    EXPECT_FALSE(extracted.channel);
    EXPECT_FALSE(extracted.len);
    ASSERT_TRUE(extracted.time);
    EXPECT_TRUE(extracted.time->isSameArray(caches.time));
}
