/*
 * Tests the diarizer's value types: TimedSpeakerSegment ids and durations, the PipelineTimings
 * totals, percentages, bottleneck and JSON form, strict JSON decoding of ChunkEmbedding, and the
 * DiarizerConfig defaults. The timing cases trace small numbers through the stage order used in
 * the JSON keys: compilation, audio loading, segmentation, embedding, clustering and post
 * processing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"

using namespace vocalith;

TEST(TimedSpeakerSegment, EverySegmentGetsItsOwnIdAndDurationIsNotClamped) {
    // The first time is 3.0 and the second is 1.5, so the duration comes out as 1.5 - 3.0 = -1.5
    // and is not clamped to zero. Two segments built from identical arguments still get different
    // 36-character ids.
    const TimedSpeakerSegment a("S1", {1, 2}, 3.0f, 1.5f, 0.5f);
    const TimedSpeakerSegment b("S1", {1, 2}, 3.0f, 1.5f, 0.5f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_FLOAT_EQ(a.durationSeconds(), -1.5f);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // With all stages at zero, the percentages map is empty, so no division by a zero total
    // happens. The bottleneck falls back to the first stage, "Model Compilation".
    const PipelineTimings zero(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

    // Compilation 1, audio 3 and segmentation 3 give a total of 7. Inference here counts neither
    // compilation nor audio loading, which leaves 3. Audio loading and segmentation tie at 3, and
    // the earlier stage wins. Each percentage is 100 × stage / 7, and all six stages are present
    // even when they are zero.
    const PipelineTimings timings(1, 3, 3, 0, 0, 0);
    EXPECT_EQ(timings.totalProcessingSeconds(), 7);
    EXPECT_EQ(timings.totalInferenceSeconds(), 3);
    EXPECT_EQ(timings.bottleneckStage(), "Audio Loading");
    const auto percentages = timings.stagePercentages();
    ASSERT_EQ(percentages.size(), 6u);
    EXPECT_DOUBLE_EQ(percentages.at("Model Compilation"), 100.0 / 7);
    EXPECT_DOUBLE_EQ(percentages.at("Audio Loading"), 300.0 / 7);
    EXPECT_DOUBLE_EQ(percentages.at("Segmentation"), 300.0 / 7);
    EXPECT_EQ(percentages.at("Post Processing"), 0);

    // A NaN audio stage neither wins nor stops the scan: post processing at 2 beats compilation at
    // 1.
    EXPECT_EQ(PipelineTimings(1, NAN, 0, 0, 0, 2).bottleneckStage(), "Post Processing");
}

TEST(PipelineTimings, JsonKeepsStoredTotalsAndKeyOrder) {
    // ordered_json keeps insertion order, so the keys must appear as the six stages followed by
    // the two totals.
    const nlohmann::ordered_json encoded = PipelineTimings(1, 2, 3, 4, 5, 6);
    std::vector<std::string> keys;
    for (const auto& item : encoded.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                                              "embeddingExtractionSeconds", "speakerClusteringSeconds",
                                              "postProcessingSeconds", "totalInferenceSeconds", "totalProcessingSeconds"}));
    nlohmann::json stored = encoded;
    stored["totalProcessingSeconds"] = 99.5;
    // Decoding keeps the stored total of 99.5 instead of recomputing 1 + 2 + 3 + 4 + 5 + 6 = 21.
    const auto decoded = stored.get<PipelineTimings>();
    EXPECT_EQ(decoded.totalProcessingSeconds(), 99.5);
    EXPECT_EQ(decoded.segmentationSeconds(), 3);

    // Both stored totals are required keys, so dropping one makes decoding throw.
    stored.erase("totalInferenceSeconds");
    EXPECT_THROW(stored.get<PipelineTimings>(), nlohmann::json::exception);
}

TEST(ChunkEmbedding, JsonRoundTripAndStrictDecoding) {
    // The fields are speaker id, chunk index, speaker index, start 1.25, end 2.5, then the float
    // embedding and the double rho values. Exact equality after the round trip covers the tiny
    // value 1e-300.
    const ChunkEmbedding value{"S2", 4, 1, 1.25, 2.5, {0.1f, -3.0f}, {0.5, 1e-300}};
    const nlohmann::json json = value;
    const auto back = json.get<ChunkEmbedding>();
    EXPECT_EQ(back.speakerId, "S2");
    EXPECT_EQ(back.chunkIndex, 4);
    EXPECT_EQ(back.speakerIndex, 1);
    EXPECT_EQ(back.endTimeSeconds, 2.5);
    EXPECT_EQ(back.embedding256, value.embedding256);
    EXPECT_EQ(back.rho128, value.rho128);

    const std::pair<const char*, nlohmann::json> broken[] = {
        {"rho128", nullptr},            // missing
        {"chunkIndex", "4"},            // wrong type
        {"chunkIndex", 4.5},            // not an integer
        {"embedding256", {1, "x"}},     // element of the wrong type
    };
    for (const auto& [key, replacement] : broken) {
        nlohmann::json changed = json;
        // A null replacement means "remove the key", which gives the missing-field case.
        if (replacement.is_null()) changed.erase(key);
        else changed[key] = replacement;
        EXPECT_THROW(changed.get<ChunkEmbedding>(), nlohmann::json::exception) << key;
    }
}

TEST(DiarizerConfig, DefaultsAreTheDocumentedValues) {
    // A default-constructed config must equal defaults(); numClusters set to -1 is part of that
    // default.
    const DiarizerConfig config;
    EXPECT_EQ(config, DiarizerConfig::defaults());
    EXPECT_FLOAT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_FLOAT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_FLOAT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_FLOAT_EQ(config.chunkDuration, 10.0f);
    EXPECT_FLOAT_EQ(config.chunkOverlap, 0.0f);
}
