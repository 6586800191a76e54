/*
 * Checks SortformerConfig and the small types around it: how the constructor normalises chunk,
 * cache and period values, the preset table and the values derived from it, compatibility between
 * configs, error texts, the streaming state's buffers before and after cleanup, and how
 * SortformerFeatureLoader cuts whole recordings into chunks. Every test builds its objects fresh,
 * so no state carries from one test to the next. The loader cases depend on the default geometry:
 * 48 core mel frames per chunk, 8 frames of left context and 56 of look-ahead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Vocalith/Diarizer/Sortformer/StreamingUpdateResult.hpp"

namespace vocalith {
namespace {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

// Only chunk length, FIFO length, speaker-cache length, update period and silence frames vary
// here; every other constructor argument stays fixed, so a changed expectation points at one of
// these five.
SortformerConfig made(std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t period,
                      std::int64_t silFrames) {
    return SortformerConfig(std::nullopt, ModelPrecision::fp16, chunkLen, 1, 7, fifoLen, spkcacheLen, period, 0.2f,
                            silFrames, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

TEST(SortformerConfigTest, InitializerNormalisesChunkCacheAndPeriod) {
    EXPECT_EQ(made(0, 40, 188, 31, 3).chunkLen, 1);
    EXPECT_EQ(made(6, 40, 10, 31, 3).spkcacheLen, 16);
    // With chunkLen 6 and fifoLen 40, the period is kept within a range: 100 falls to 46 and 2
    // rises to 6.
    EXPECT_EQ(made(6, 40, 188, 100, 3).spkcacheUpdatePeriod, 46);
    EXPECT_EQ(made(6, 40, 188, 2, 3).spkcacheUpdatePeriod, 6);
    // Setting a field afterwards is not normalised again.
    SortformerConfig config = made(6, 40, 188, 31, 3);
    config.chunkLen = 0;
    EXPECT_EQ(config.chunkLen, 0);
}

TEST(SortformerConfigTest, PresetsAndDerivedValues) {
    struct Row {
        SortformerConfig config;
        Variant variant;
        std::int64_t chunkLen, rightContext, fifoLen, period, melFrames;
    };
    const std::vector<Row> rows{
        {SortformerConfig::defaults(), Variant::fastV2_1, 6, 7, 40, 31, 112},
        {SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31, 112},
        {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144, 112},
        {SortformerConfig::highContextV2(), Variant::highContextV2, 340, 40, 40, 340, 3048},
        {SortformerConfig::efficientV2_1(), Variant::efficientV2_1, 25, 7, 40, 31, 264},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variant.name());
        EXPECT_EQ(row.config.modelVariant, row.variant);
        EXPECT_EQ(row.config.chunkLen, row.chunkLen);
        EXPECT_EQ(row.config.chunkRightContext, row.rightContext);
        EXPECT_EQ(row.config.fifoLen, row.fifoLen);
        EXPECT_EQ(row.config.spkcacheUpdatePeriod, row.period);
        // In every row the expected mel frames equal (1 + chunkLen + rightContext) × 8, e.g. (1 +
        // 6 + 7) × 8 = 112 and (1 + 340 + 40) × 8 = 3048.
        EXPECT_EQ(row.config.chunkMelFrames(), row.melFrames);
        EXPECT_EQ(row.config.frameDurationSeconds(), 0.08f);
    }
    EXPECT_EQ(SortformerConfig::fastV2_1(), SortformerConfig::defaults());
    EXPECT_EQ(SortformerConfig::defaults().coreFrames(), 48);
}

TEST(SortformerConfigTest, CompatibilityComparesWindowFifoAndCache) {
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::defaults()));
    SortformerConfig shifted = SortformerConfig::defaults();
    // A chunk of 7 with no left context spans as many frames as a chunk of 6 with 1 left, and
    // still counts as compatible.
    shifted.chunkLen = 7;
    shifted.chunkLeftContext = 0;
    EXPECT_TRUE(shifted.isCompatible(SortformerConfig::defaults()));
    EXPECT_FALSE(SortformerConfig::defaults().isCompatible(SortformerConfig::balancedV2()));
}

TEST(SortformerConfigTest, ErrorsAndStateLifecycle) {
    EXPECT_STREQ(SortformerError::notInitialized().what(), "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_STREQ(SortformerError::insufficientPredsLength("x").what(), "Insufficient preds length: x");
    EXPECT_STREQ(SortformerError::modelLoadFailed("y").what(), "Failed to load Sortformer model: y");

    SortformerStreamingState state(SortformerConfig::defaults());
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    // Room is reserved up front for the cache length plus one update period, in rows of 512
    // floats.
    EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
    EXPECT_FALSE(state.spkcachePreds);
    state.fifoPreds = std::vector<float>(4, 1.0f);
    state.cleanup();
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_FALSE(state.fifoPreds);

    // Twelve floats over 4 speakers give 12 / 4 = 3 confirmed frames.
    EXPECT_EQ(StreamingUpdateResult(std::vector<float>(12), {}, 4).confirmedFrameCount(), 3);
}

TEST(SortformerFeatureLoaderTest, ChunkBoundariesOfWholeRecordings) {
    const auto config = SortformerConfig::defaults();
    {
        SortformerFeatureLoader loader(config, std::vector<float>(16000, 0.1f));
        // One second gives 101 mel frames, short of the 104 a first chunk needs (48 core plus 56
        // look-ahead), so no chunk exists.
        EXPECT_EQ(loader.featLength, 101);
        EXPECT_EQ(loader.numChunks, 0);
        EXPECT_FALSE(loader.next());
    }
    {
        SortformerFeatureLoader loader(config, {});
        EXPECT_EQ(loader.featLength, 0);
        // Empty audio still leaves one 128-wide frame in featSeq, while featLength reports 0.
        EXPECT_EQ(loader.featSeqLength, 1);
        EXPECT_EQ(loader.featSeq.size(), 128u);
        EXPECT_EQ(loader.numChunks, 0);
        EXPECT_FALSE(loader.next());
    }
    std::vector<float> audio(32000);
    // A sine makes neighbouring feature rows differ, so the start-row check below can tell them
    // apart.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    SortformerFeatureLoader loader(config, audio);
    EXPECT_EQ(loader.featLength, 201);
    // 201 frames hold three chunks: the third core ends at 144 and its look-ahead at 200, while a
    // fourth would need 248.
    EXPECT_EQ(loader.numChunks, 3);
    struct Expected {
        std::int64_t first, leftOffset, length;
    };
    // Later chunks start 8 frames before their cores at 48 and 96, which makes a full 112-frame
    // window.
    for (const auto& expected : {Expected{0, 0, 104}, Expected{40, 8, 112}, Expected{88, 8, 112}}) {
        const auto chunk = loader.next();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->leftOffset, expected.leftOffset);
        EXPECT_EQ(chunk->rightOffset, 56);
        EXPECT_EQ(chunk->chunkLength, expected.length);
        ASSERT_EQ(chunk->chunkFeatures.size(), static_cast<std::size_t>(expected.length * 128));
        // Element 5 of the chunk must match element 5 of row `first`, which pins where the copy
        // starts.
        EXPECT_EQ(chunk->chunkFeatures[5], loader.featSeq[static_cast<std::size_t>(expected.first * 128 + 5)]);
    }
    EXPECT_FALSE(loader.next());
}

}  // namespace
}  // namespace vocalith
