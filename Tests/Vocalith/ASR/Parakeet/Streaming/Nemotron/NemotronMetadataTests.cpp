/*
 * Exercises the Nemotron chunk-size cases and the metadata reader. Each chunk case is checked for
 * its millisecond value, hub folder and sub-path, and its round trip through the raw value. The
 * config tests write a metadata.json into a temp folder and read it back. Well-typed keys are
 * taken, missing chunk geometry is filled from other keys, the encoder's declared frames or the
 * 1120 ms set, and out-of-range values throw ASRError.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

namespace vocalith {
namespace {

using quillet::test::TempDir;

TEST(NemotronChunkSizeTests, CasesNameTheirRepositoriesAndHubFolders) {
    struct Case {
        NemotronChunkSize size;
        int64_t milliseconds;
        const char* folder;
        const char* subdirectory;
    };
    const Case cases[] = {
        {NemotronChunkSize::ms2240, 2240, "nemotron-streaming/2240ms", "nemotron_coreml_2240ms"},
        {NemotronChunkSize::ms1120, 1120, "nemotron-streaming/1120ms", "nemotron_coreml_1120ms"},
        {NemotronChunkSize::ms560, 560, "nemotron-streaming/560ms", "nemotron_coreml_560ms"},
    };
    // allCases must hold exactly these three sizes in this order, since the loop compares them by
    // index.
    ASSERT_EQ(NemotronChunkSize::allCases().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(NemotronChunkSize::allCases()[i], c.size);
        EXPECT_EQ(c.size.rawValue(), c.milliseconds);
        EXPECT_EQ(c.size.repo().folderName(), c.folder);
        EXPECT_EQ(c.size.subdirectory(), c.subdirectory);
        // The hub sub-folder the catalogue fetches is the one the chunk size names.
        EXPECT_EQ(c.size.repo().subPath(), std::optional<std::string>(c.subdirectory));
        EXPECT_EQ(NemotronChunkSize::fromRawValue(c.milliseconds), c.size);
    }
    // Any value other than the three listed sizes, including zero, a negative and a near miss,
    // yields an empty result.
    for (const int64_t other : {0, 1000, -560, 2241})
        EXPECT_FALSE(NemotronChunkSize::fromRawValue(other)) << other;
}

class NemotronStreamingConfigTests : public ::testing::Test {
  protected:
    // Each call overwrites the same metadata.json in this fixture's temp folder, so a loop reads
    // only the text written for its own case.
    std::filesystem::path write(const std::string& text) {
        const auto path = dir_ / "metadata.json";
        std::ofstream(path) << text;
        return path;
    }
    TempDir dir_;
};

// A default-built config needs no file: 224 chunk frames plus 9 cache frames give 233, and 224
// frames of 160 samples give 35840.
TEST_F(NemotronStreamingConfigTests, PlainRecordIsThe2240msModelSet) {
    const NemotronStreamingConfig config;
    EXPECT_EQ(config.chunkMelFrames, 224);
    EXPECT_EQ(config.totalMelFrames, 233);
    EXPECT_EQ(config.chunkSamples(), 35840);
    EXPECT_NO_THROW(config.validate());
}

TEST_F(NemotronStreamingConfigTests, ReadsKeysAndFallsBackOnWronglyTypedValues) {
    const NemotronStreamingConfig full(write(R"({
        "sample_rate": 16000, "mel_features": 80, "chunk_mel_frames": 56, "chunk_ms": 560,
        "pre_encode_cache": 4, "total_mel_frames": 60, "vocab_size": 100, "blank_idx": 100,
        "encoder_dim": 32, "decoder_hidden": 16, "decoder_layers": 1,
        "cache_channel_shape": [1, 2, 3, 4], "cache_time_shape": [1, 2, 4, 3], "extra": "ignored"})"));
    EXPECT_EQ(full.melFeatures, 80);
    EXPECT_EQ(full.chunkMelFrames, 56);
    EXPECT_EQ(full.chunkMs, 560);
    EXPECT_EQ(full.preEncodeCache, 4);
    EXPECT_EQ(full.totalMelFrames, 60);
    EXPECT_EQ(full.chunkSamples(), 8960);
    EXPECT_EQ(full.vocabSize, 100);
    EXPECT_EQ(full.blankIdx, 100);
    EXPECT_EQ(full.encoderDim, 32);
    EXPECT_EQ(full.decoderHidden, 16);
    EXPECT_EQ(full.decoderLayers, 1);
    EXPECT_EQ(full.cacheChannelShape, (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(full.cacheTimeShape, (std::vector<int64_t>{1, 2, 4, 3}));

    // A string, a fraction or an array with one fractional element counts as absent; an integral float
    // counts as an integer.
    const NemotronStreamingConfig typed(write(R"({"chunk_mel_frames": 112.0, "chunk_ms": "2240",
        "decoder_hidden": 320.5, "cache_time_shape": [1, 24, 1024, 8.5], "cache_channel_shape": "x"})"));
    EXPECT_EQ(typed.chunkMelFrames, 112);
    // The string chunk_ms is dropped, so the duration follows the 112 frames at 10 ms each, giving
    // 1120 ms.
    EXPECT_EQ(typed.chunkMs, 1120);
    // With no total given, the reader adds the default 9-frame cache: 112 + 9 = 121.
    EXPECT_EQ(typed.totalMelFrames, 121);
    // 320.5 is not integral, so the default 640 stands; the shapes below fall back the same way,
    // with one fractional element being enough.
    EXPECT_EQ(typed.decoderHidden, 640);
    EXPECT_EQ(typed.cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(typed.cacheChannelShape, (std::vector<int64_t>{1, 24, 70, 1024}));
}

TEST_F(NemotronStreamingConfigTests, ChunkGeometryComesFromTheGivenKeysOrTheEncoderElseThe1120msSet) {
    struct Case {
        const char* json;
        std::optional<int64_t> encoderMelFrames;
        int64_t chunkMelFrames;  // 0: the read fails
        int64_t chunkMs;
        int64_t totalMelFrames;
    };
    // With no chunk key, the total sets the chunk as total minus cache (233 − 9 = 224), whether it
    // comes from total_mel_frames or from the encoder's declared frames; chunk_ms alone gives
    // frames at 10 ms each (560 → 56).
    const Case cases[] = {
        {R"({"total_mel_frames": 233})", std::nullopt, 224, 2240, 233},
        {R"({"chunk_ms": 560})", std::nullopt, 56, 560, 65},
        {R"({"chunk_mel_frames": 112, "pre_encode_cache": 16})", std::nullopt, 112, 1120, 128},
        // A folder whose metadata leaves the chunk out takes the geometry its encoder was exported with.
        {"{}", 233, 224, 2240, 233},
        {"{}", 121, 112, 1120, 121},
        {R"({"chunk_mel_frames": "224"})", 65, 56, 560, 65},
        // Nothing else to go by: the file's default, the 1120 ms model set.
        {"{}", std::nullopt, 112, 1120, 121},
        {R"({"pre_encode_cache": 16})", std::nullopt, 112, 1120, 128},
        {R"({"chunk_ms": 1125})", std::nullopt, 112, 1125, 121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto path = write(c.json);
        if (c.chunkMelFrames == 0) {
            EXPECT_THROW(NemotronStreamingConfig(path, c.encoderMelFrames), ASRError);
            continue;
        }
        // No case sets the vocabulary or cache-shape keys, so those stay at their defaults.
        const NemotronStreamingConfig config(path, c.encoderMelFrames);
        EXPECT_EQ(config.chunkMelFrames, c.chunkMelFrames);
        EXPECT_EQ(config.chunkMs, c.chunkMs);
        EXPECT_EQ(config.totalMelFrames, c.totalMelFrames);
        EXPECT_EQ(config.vocabSize, 1024);
        EXPECT_EQ(config.cacheChannelShape, (std::vector<int64_t>{1, 24, 70, 1024}));
    }
}

// Each case must be refused: a sample rate of 8000, zero mel bands, negative or huge frame counts,
// a total that disagrees with the 224-frame chunk plus cache, a blank id above vocab_size (equal
// is accepted) or below zero, zero layers, an oversized hidden width, an empty or zero-sized cache
// shape, and one whose element count overflows 64 bits.
TEST_F(NemotronStreamingConfigTests, RefusesValuesNothingShouldBeAllocatedFrom) {
    const char* cases[] = {
        R"({"chunk_mel_frames": 224, "sample_rate": 8000})",
        R"({"chunk_mel_frames": 224, "mel_features": 0})",
        R"({"chunk_mel_frames": -5})",
        R"({"chunk_mel_frames": 4611686018427387904})",
        R"({"total_mel_frames": -9223372036854775807, "pre_encode_cache": 9})",
        R"({"chunk_mel_frames": 224, "pre_encode_cache": 9223372036854775807})",
        R"({"chunk_mel_frames": 224, "total_mel_frames": 300})",
        R"({"chunk_mel_frames": 224, "vocab_size": 100, "blank_idx": 101})",
        R"({"chunk_mel_frames": 224, "blank_idx": -1})",
        R"({"chunk_mel_frames": 224, "decoder_layers": 0})",
        R"({"chunk_mel_frames": 224, "decoder_hidden": 100000000})",
        R"({"chunk_mel_frames": 224, "cache_channel_shape": []})",
        R"({"chunk_mel_frames": 224, "cache_channel_shape": [1, 0, 70, 1024]})",
        R"({"chunk_mel_frames": 224, "cache_time_shape": [65536, 65536, 65536, 65536]})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        // A refusal is always processingFailed and names the metadata as invalid; anything
        // accepted fails the test.
        try {
            NemotronStreamingConfig config(write(json));
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(std::string(error.what()).find("Invalid Nemotron metadata"), std::string::npos);
        }
    }
}

TEST_F(NemotronStreamingConfigTests, FileAndFormatErrors) {
    // A root that parses but is not an object gets one fixed message.
    for (const char* json : {"[1, 2]", "42", R"("text")"}) {
        try {
            NemotronStreamingConfig config(write(json));
            ADD_FAILURE() << json << " accepted";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), "ASR processing failed: Invalid metadata.json format");
        }
    }
    // Truncated JSON and a missing file escape as the parser's and the file system's own
    // exceptions, not as ASRError.
    EXPECT_THROW(NemotronStreamingConfig(write("{\"chunk_ms\": ")), nlohmann::json::parse_error);
    EXPECT_THROW(NemotronStreamingConfig(dir_ / "absent.json"), std::system_error);
}

}  // namespace
}  // namespace vocalith
