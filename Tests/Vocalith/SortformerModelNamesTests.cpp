/*
 * Pins the table of Sortformer model variants: their order in allCases(), names, fp16 file paths
 * and default stream geometry. It also checks that SortformerConfig::defaults() is the fastV2_1
 * configuration with fixed model and mel settings, which configurations each variant accepts, and
 * how precisions map to raw values and subdirectories. Rows are compared by index, so the table
 * order must match allCases().
 */
#include <gtest/gtest.h>

#include <limits>

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/ModelNames.hpp"

namespace vocalith {
namespace {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

TEST(SortformerModelNamesTest, VariantsNamesAndGeometry) {
    struct Row {
        Variant variant;
        const char* name;
        std::int64_t chunkLen, chunkRightContext, fifoLen, spkcacheUpdatePeriod;
    };
    // The four geometry columns are chunkLen, chunkRightContext, fifoLen and spkcacheUpdatePeriod.
    // The v2 and v2.1 builds of each variant share the same values.
    const Row rows[] = {
        {Variant::fastV2, "Sortformer_v2", 6, 7, 40, 31},
        {Variant::fastV2_1, "Sortformer_v2.1", 6, 7, 40, 31},
        {Variant::balancedV2, "SortformerNvidiaLow_v2", 6, 7, 188, 144},
        {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
        {Variant::highContextV2, "SortformerNvidiaHigh_v2", 340, 40, 40, 340},
        {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
        {Variant::efficientV2_1, "SortformerEfficient_v2.1", 25, 7, 40, 31},
    };
    const auto& all = Variant::allCases();
    // The counts must agree before indexing, otherwise rows[i] could read past the table.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(all[i], row.variant);
        EXPECT_EQ(row.variant.name(), row.name);
        // Without an argument, fileName() uses fp16: the precision subdirectory, then the variant
        // name, then ".mlmodelc".
        EXPECT_EQ(row.variant.fileName(), std::string("v3/fp16/") + row.name + ".mlmodelc");
        const SortformerConfig config = row.variant.defaultConfiguration();
        EXPECT_EQ(config.modelVariant, row.variant);
        EXPECT_EQ(config.precision, ModelPrecision::fp16);
        EXPECT_EQ(config.chunkLen, row.chunkLen);
        EXPECT_EQ(config.chunkRightContext, row.chunkRightContext);
        EXPECT_EQ(config.fifoLen, row.fifoLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, row.spkcacheUpdatePeriod);
        // Every variant accepts its own default configuration.
        EXPECT_TRUE(row.variant.isCompatible(config));
    }
    // An explicit precision changes only the subdirectory.
    EXPECT_EQ(Variant::balancedV2_1.fileName(ModelPrecision::palettized),
              "v3/palettized/SortformerNvidiaLow_v2.1.mlmodelc");
}

TEST(SortformerModelNamesTest, DefaultsAreTheDefaultBuildsConfiguration) {
    const SortformerConfig config = SortformerConfig::defaults();
    // The equality covers the whole configuration, so every field listed below also belongs to
    // fastV2_1's defaults.
    EXPECT_EQ(config, Variant::fastV2_1.defaultConfiguration());
    EXPECT_EQ(config.numSpeakers, 4);
    EXPECT_EQ(config.preEncoderDims, 512);
    EXPECT_EQ(config.subsamplingFactor, 8);
    EXPECT_EQ(config.chunkLeftContext, 1);
    EXPECT_EQ(config.spkcacheLen, 188);
    EXPECT_EQ(config.spkcacheSilFramesPerSpk, 3);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.melWindow, 400);
    EXPECT_EQ(config.melStride, 160);
    EXPECT_EQ(config.melFeatures, 128);
    EXPECT_FLOAT_EQ(config.silenceThreshold, 0.2f);
    EXPECT_FLOAT_EQ(config.predScoreThreshold, 0.25f);
    EXPECT_FLOAT_EQ(config.scoresBoostLatest, 0.05f);
    EXPECT_FLOAT_EQ(config.strongBoostRate, 0.75f);
    EXPECT_FLOAT_EQ(config.weakBoostRate, 1.5f);
    EXPECT_FLOAT_EQ(config.minPosScoresRate, 0.5f);
    EXPECT_EQ(config.maxIndex, 99999);
}

TEST(SortformerModelNamesTest, Compatibility) {
    const SortformerConfig fast = Variant::fastV2.defaultConfiguration();
    for (Variant variant : Variant::allCases()) {
        // Only the two fast variants share fastV2's geometry, so each of them accepts it and every
        // other variant rejects it.
        const bool expected = variant == Variant::fastV2 || variant == Variant::fastV2_1;
        EXPECT_EQ(variant.isCompatible(fast), expected) << variant.name();
    }
    // Only the total window counts, not how it is split.
    SortformerConfig shifted = fast;
    // Moving one frame from the left context into the chunk keeps chunkLen + chunkLeftContext the
    // same, so the configuration is still accepted.
    shifted.chunkLen += 1;
    shifted.chunkLeftContext -= 1;
    EXPECT_TRUE(Variant::fastV2.isCompatible(shifted));

    SortformerConfig smallCache = fast;
    // One below the default cache length of 188 is enough for rejection.
    smallCache.spkcacheLen = 187;
    EXPECT_FALSE(Variant::fastV2.isCompatible(smallCache));

    SortformerConfig huge = fast;
    // Adding any context to the largest int64 would not fit, yet the check must still answer
    // false.
    huge.chunkLen = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(Variant::fastV2.isCompatible(huge));
}

TEST(SortformerModelNamesTest, PrecisionRawValues) {
    EXPECT_EQ(ModelPrecision::allCases()[0], ModelPrecision::fp16);
    EXPECT_EQ(ModelPrecision::fromRawValue("palettized"), ModelPrecision::palettized);
    EXPECT_EQ(ModelPrecision::palettized.subdirectory(), "v3/palettized");
    // Raw values are case-sensitive, so "FP16" is not recognised.
    EXPECT_EQ(ModelPrecision::fromRawValue("FP16"), std::nullopt);
}

}  // namespace
}  // namespace vocalith
