/*
 * Unit tests for the offline diarizer's core value types: number formatting, configuration
 * validation and its derived sample counts, speaker-count builders, the flat initialiser, VBx
 * cluster counts, error descriptions and the WindowFrames row container. Validation is checked by
 * exact message text, so any rewording of an error breaks these tests. Each case starts from a
 * fresh configuration, so cases cannot leak changes into one another. The WindowFrames test treats
 * the container as nested rows while checking that every row sits in one contiguous block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

using namespace vocalith;
using Kind = OfflineDiarizationError::Kind;

TEST(NumberText, ShortestDecimalForms) {
    const std::pair<double, const char*> doubles[] = {
        {2.5, "2.5"}, {0, "0.0"}, {-1, "-1.0"}, {2.0001, "2.0001"}, {0.8, "0.8"}, {1e-05, "1e-05"},
        {160000, "160000.0"}, {std::nan(""), "nan"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : doubles) EXPECT_EQ(shortestDecimal(value), text);
    EXPECT_EQ(shortestDecimal(0.6f), "0.6");
    EXPECT_EQ(truncatedToInt64(std::nan("")), 0);
    EXPECT_EQ(truncatedToInt64(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(truncatedToInt64(-2.9), -2);
}

// These values sit on the edges of their accepted ranges. A threshold of exactly 2 is inside (0,
// 2], a batch size of 32 is the largest accepted, and an offset threshold equal to the onset
// threshold is allowed because the offset range is [0, onset].
TEST(OfflineDiarizerConfig, PresetsAndEngineSettingsPassValidation) {
    EXPECT_NO_THROW(OfflineDiarizerConfig::defaults().validate());
    auto engine = OfflineDiarizerConfig::defaults();
    engine.clustering.threshold = 0.7;
    EXPECT_NO_THROW(engine.validate());
    engine.clustering.threshold = 2;
    engine.embedding.batchSize = 32;
    engine.segmentation.speechOffsetThreshold = engine.segmentation.speechOnsetThreshold;
    EXPECT_NO_THROW(engine.validate());
    // Counts are reconciled later, not validated.
    EXPECT_NO_THROW(engine.withSpeakers(2, 1).validate());
}

// Each case changes a default configuration and expects validate to throw. The third case breaks
// both the threshold and the batch size but only the threshold is reported, so the rules are
// checked in a fixed order and the first failure wins. The expected Fb=0.8 in the warm-start
// message is the default value showing through.
TEST(OfflineDiarizerConfig, ValidationReportsTheFirstFailingRule) {
    using Config = OfflineDiarizerConfig;
    struct Case {
        std::function<void(Config&)> change;
        Kind kind;
        std::string description;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {[](Config& c) { c.clustering.threshold = 2.0001; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 2.0001"},
        {[&](Config& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {[](Config& c) { c.clustering.threshold = 5; c.embedding.batchSize = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 5.0"},
        {[](Config& c) { c.clustering.warmStartFa = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {[](Config& c) { c.segmentation.windowDurationSeconds = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {[](Config& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {[](Config& c) { c.segmentation.stepRatio = 1.5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {[](Config& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {[](Config& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {[](Config& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {[&](Config& c) { c.vbx.convergenceTolerance = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {[](Config& c) { c.embedding.minSegmentDurationSeconds = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {[](Config& c) { c.postProcessing.minGapDurationSeconds = -0.1; }, Kind::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {[](Config& c) { c.zeroVoteReembed.minDurationSeconds = -0.25; }, Kind::invalidConfiguration,
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.25"},
        {[](Config& c) { c.segmentation.minDurationOn = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {[](Config& c) { c.segmentation.minDurationOff = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {[](Config& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {[](Config& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
    };
    // Config is built fresh for every case, so a change made by one lambda never carries into the
    // next.
    for (const auto& c : cases) {
        Config config;
        c.change(config);
        try {
            config.validate();
            // ADD_FAILURE rather than FAIL lets the loop continue, so one accepted case does not
            // hide failures in the cases after it.
            ADD_FAILURE() << "accepted: " << c.description;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.description);
            // what() must return the same text as description().
            EXPECT_STREQ(error.what(), c.description.c_str());
        }
    }
}

// The default window is 160000 samples and the step is a fifth of that, 32000. A tiny step ratio
// rounds down to 0 samples, but the step is floored at 1 sample. A NaN window duration yields 0
// samples per window, while the step stays at 1.
TEST(OfflineDiarizerConfig, DerivedSampleCountsAndSpeakerBuilders) {
    auto config = OfflineDiarizerConfig::defaults();
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    config.segmentationStepRatio() = 0.000001;
    EXPECT_EQ(config.samplesPerStep(), 1);
    config.windowDuration() = std::nan("");
    EXPECT_EQ(config.samplesPerWindow(), 0);
    EXPECT_EQ(config.samplesPerStep(), 1);

    // The builders are const and return new configurations. withSpeakersExactly sets numSpeakers
    // and clears both bounds. withSpeakers clears numSpeakers again and sets the bounds it is
    // given.
    const auto ranged = OfflineDiarizerConfig::defaults().withSpeakers(2, 4);
    const auto exact = ranged.withSpeakersExactly(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    const auto back = exact.withSpeakers(std::nullopt, 5);
    EXPECT_FALSE(back.clustering.numSpeakers);
    EXPECT_EQ(back.clustering.maxSpeakers, 5);
}

// flat takes every setting positionally in group order, and the test reads a sample from each
// group. constrainedAssignment is expected to be true even though both boolean arguments passed
// here are false.
TEST(OfflineDiarizerConfig, FlatInitialiserFillsTheGroups) {
    const auto config = OfflineDiarizerConfig::flat(0.7, 0.1, 0.9, 5, 8000, 0.5, 8, false,
                                                    OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f),
                                                    0.5, 0.2, false, 0.6f, 0.4f, 0.1, 0.3, 7, 1e-3, "/tmp/e.json");
    EXPECT_EQ(config.clusteringThreshold(), 0.7);
    EXPECT_EQ(config.clustering.warmStartFb, 0.9);
    EXPECT_EQ(config.segmentation.sampleRate, 8000);
    EXPECT_EQ(config.embedding.skipStrategy.kind(), OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity);
    EXPECT_EQ(config.segmentation.minDurationOff, 0.3);
    EXPECT_EQ(config.vbx.maxIterations, 7);
    EXPECT_EQ(config.embeddingExportPath(), "/tmp/e.json");
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
}

TEST(VBxOutput, ActiveAndAssignedClusterCounts) {
    VBxOutput output;
    output.numClusters = 3;
    EXPECT_EQ(output.activeClusterCount(), 3);
    EXPECT_EQ(output.assignedClusterCount(), 3);
    output.pi = {0.5, 1e-7, 0.5};
    EXPECT_EQ(output.activeClusterCount(), 2);
    output.gamma = {{0.5, 0.5}, {0.2, 0.8}};
    EXPECT_EQ(output.assignedClusterCount(), 2);
    output.gamma = {{0.5, 0.5}, {0.9, 0.1}};
    EXPECT_EQ(output.assignedClusterCount(), 1);
    output.gamma = {{}, {}};
    EXPECT_EQ(output.assignedClusterCount(), 2);
}

// Each factory prefixes its argument with a fixed category phrase; noSpeechDetected takes no
// argument.
TEST(OfflineDiarizationError, Descriptions) {
    EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("offline-diarizer").description(), "Model not loaded: offline-diarizer");
    EXPECT_EQ(OfflineDiarizationError::processingFailed("x").description(), "Processing failed: x");
    EXPECT_EQ(OfflineDiarizationError::exportFailed("disk").description(), "Failed to export data: disk");
    EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().description(), "No speech detected in audio");
}

TEST(WindowFrames, HoldsAWindowsRowsInOneBlockAndReadsLikeNestedRows) {
    // Rows given unequal lengths are padded with zeros, which is how the extractor reads a short row.
    WindowFrames frames({{1, 2, 3}, {4}, {}});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames.width(), 3u);
    EXPECT_EQ(frames, (std::vector<std::vector<float>>{{1, 2, 3}, {4, 0, 0}, {0, 0, 0}}));
    // Row 1 starts exactly three floats after row 0, which is the padded width.
    EXPECT_EQ(frames[1].data(), frames[0].data() + 3);  // one block
    // Indexing yields a writable view into the shared block.
    frames[2][1] = 7;
    std::vector<float> flat;
    // Copying a row view does not copy the data. The write above shows up at flat index 7, which
    // is 2 × 3 + 1.
    for (const auto row : frames) flat.insert(flat.end(), row.begin(), row.end());
    EXPECT_EQ(flat, (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 7, 0}));

    WindowFrames silent;
    // assign replaces the contents with two copies of the given row.
    silent.assign(2, {0, 1});
    EXPECT_EQ(silent, WindowFrames(std::vector<std::vector<float>>{{0, 1}, {0, 1}}));
    EXPECT_NE(silent, frames);
    EXPECT_TRUE(WindowFrames().empty());
    EXPECT_EQ(WindowFrames(), WindowFrames(0, 3));  // no rows: equal whatever the width
}
