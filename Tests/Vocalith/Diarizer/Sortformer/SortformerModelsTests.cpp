/*
 * Tests SortformerModels in two ways: against a tiny model written to disk, and against function
 * models whose outputs each test scripts. The tests cover loading a package and running one chunk,
 * how runMainModel zero-pads short inputs and refuses oversized ones, which output names and
 * element types it reads, how the geometry embedded in model metadata is parsed, the compute-unit
 * choice by variant, precision and memory, and downloading a single variant from a local test hub.
 * Environment variables are set through ScopedEnv, so CI, the registry URL and the token are
 * restored when each scope ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/Diarizer/TinySortformerModels.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Vocalith/Repo.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;

TEST(SortformerModelsTest, PathLoadCompilesAndRunsAChunk) {
    TempDir temp;
    const fs::path package = temp / "Sortformer.mlpackage";
    test::writeTinySortformer(package);
    const auto config = SortformerConfig::defaults();
    // The package goes through the path loader, which must honour the compute units passed in
    // rather than the defaults.
    const auto models = SortformerModels::load(config, package, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    // These five numbers come from the model's metadata and agree with the default preset: chunk
    // 6, left 1, right 7, FIFO 40, cache 188.
    EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));

    // 45 valid mel frames of 1.0: the chunk array is zero after them, and the model is told 45.
    const std::vector<float> fifo(2 * 512, 3.0f);
    // The arguments are 45 mel frames of 1.0 with length 45, an empty speaker cache, and a FIFO of
    // 2 frames of 3.0.
    const auto out = models.runMainModel(std::vector<float>(45 * 128, 1.0f), 45, {}, 0, fifo, 2, config);
    // 45 valid mel frames give ceil(45 / 8) = 6 encoder frames.
    EXPECT_EQ(out.chunkLength, 6);
    ASSERT_EQ(out.chunkEmbeddings.size(), 14u * 512);
    // Row 5 covers mel frames 40 to 47, and only 40 to 44 hold 1.0, so it averages to 5 / 8. Row 6
    // lies wholly in the zero padding.
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[5 * 512], 5.0f / 8.0f);
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[6 * 512], 0.0f);
    ASSERT_EQ(out.predictions.size(), 242u * 4);
    // Row 0 is the first FIFO frame, row 2 the chunk's first.
    EXPECT_NEAR(out.predictions[0], 1.0f / (1.0f + std::exp(-(3.0f + 2.0f + 0.03f))), 1e-5);
    EXPECT_NEAR(out.predictions[2 * 4], 1.0f / (1.0f + std::exp(-(1.0f + 2.0f + 0.03f))), 1e-5);

    // Inputs larger than the model's arrays, or lengths past them, are refused rather than cut.
    const auto refused = [&](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::invalidState) << error.what();
        }
    };
    // Each call oversteps one limit: 113 chunk frames against a 112-frame array, 41 FIFO frames
    // against 40, a cache length of 189 against 188, and a negative chunk length.
    refused([&] { models.runMainModel(std::vector<float>(113 * 128), 112, {}, 0, {}, 0, config); });
    refused([&] { models.runMainModel({}, 0, {}, 0, std::vector<float>(41 * 512), 40, config); });
    refused([&] { models.runMainModel({}, 0, {}, 189, {}, 0, config); });
    refused([&] { models.runMainModel({}, -1, {}, 0, {}, 0, config); });
}

// Which outputs are read, by name and element type.
TEST(SortformerModelsTest, OutputNamesAndTypes) {
    struct Output {
        std::string name;
        ml::DataType type;
        ml::Shape shape;
        float value;
    };
    struct Case {
        std::string label;
        std::vector<Output> outputs;
        std::string error;  // empty: reads predictions 1.0, length 6, embeddings 2.0
    };
    const auto f32 = ml::DataType::float32, f16 = ml::DataType::float16, i32 = ml::DataType::int32;
    const Output preds{"speaker_preds", f32, {1, 1, 4}, 1}, predsOut{"speaker_preds_out", f32, {1, 1, 4}, 1};
    const Output length{"chunk_pre_encoder_lengths", i32, {1}, 6},
        lengthOut{"chunk_pre_encoder_lengths_out", i32, {1}, 6};
    const Output embs{"chunk_pre_encoder_embs", f32, {1, 1, 2}, 2},
        embsOut{"chunk_pre_encoder_embs_out", f32, {1, 1, 2}, 2};
    // The `_out` names win over the plain ones, because the plain arrays filled with 9 are
    // ignored. An empty `_out` length falls back to the plain length. Half-float embeddings are
    // accepted only under the `_out` name, and half-float predictions are never accepted.
    const std::vector<Case> cases{
        {"plain names", {preds, length, embs}, ""},
        {"_out first",
         {predsOut,
          {"speaker_preds", f32, {1, 1, 4}, 9},
          lengthOut,
          {"chunk_pre_encoder_lengths", i32, {1}, 9},
          embsOut},
         ""},
        {"empty length falls back",
         {preds, {"chunk_pre_encoder_lengths_out", i32, {0}, 0}, length, embs},
         ""},
        {"half-float embeddings out", {preds, length, {"chunk_pre_encoder_embs_out", f16, {1, 1, 2}, 2}}, ""},
        {"half-float predictions",
         {{"speaker_preds", f16, {1, 1, 4}, 1}, length, embs},
         "Inference failed: Missing speaker_preds or speaker_preds_out"},
        {"no length",
         {preds, embs},
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"half-float plain embeddings",
         {preds, length, {"chunk_pre_encoder_embs", f16, {1, 1, 2}, 2}},
         "Inference failed: Missing chunk_pre_encoder_embs_out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto description = test::tinySortformerDescription();
        description.outputs.clear();
        // The description's outputs are replaced, so the model declares exactly the arrays of the
        // current case.
        for (const auto& o : c.outputs) description.outputs.push_back({o.name, o.type, o.shape, {}, {}});
        const auto outputs = c.outputs;
        const auto model =
            ml::FunctionModel::make(description, [outputs](const ml::FeatureProvider&, ml::ModelState*) {
                ml::FeatureProvider::Dictionary features;
                for (const auto& o : outputs) {
                    ml::MultiArray array(o.shape, o.type);
                    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, o.value);
                    features.emplace(o.name, ml::FeatureValue(array));
                }
                return ml::FeatureProvider(std::move(features));
            });
        const auto config = SortformerConfig::defaults();
        const SortformerModels models(config, model, 0);
        try {
            // All inputs are empty, so only the way outputs are read decides between success and
            // the expected message.
            const auto out = models.runMainModel({}, 0, {}, 0, {}, 0, config);
            EXPECT_TRUE(c.error.empty()) << "read without error";
            EXPECT_EQ(out.predictions, std::vector<float>(4, 1.0f));
            EXPECT_EQ(out.chunkLength, 6);
            EXPECT_EQ(out.chunkEmbeddings, std::vector<float>(2, 2.0f));
        } catch (const SortformerError& error) {
            // The whole message is compared, so the wording of a missing-output error is part of
            // what this test checks.
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

TEST(SortformerModelsTest, EmbeddedGeometryParsing) {
    struct Case {
        std::string label;
        std::map<std::string, std::string> changes;
        std::optional<std::int64_t> chunkLen;
    };
    // "+7" parses, but a trailing blank, a value past the 64-bit range or a missing key leaves no
    // embedded config at all.
    for (const auto& c :
         std::vector<Case>{{"plain", {}, 6},
                           {"leading plus", {{"chunk_len", "+7"}}, 7},
                           {"trailing blank", {{"chunk_len", "6 "}}, std::nullopt},
                           {"too large", {{"fifo_len", "99999999999999999999"}}, std::nullopt},
                           {"missing", {{"spkcache_len", ""}}, std::nullopt}}) {
        SCOPED_TRACE(c.label);
        auto description = test::tinySortformerDescription();
        for (const auto& [key, value] : c.changes) {
            // An empty value in a case means the key is removed from the metadata, not set to an
            // empty string.
            if (value.empty())
                description.metadata.erase(key);
            else
                description.metadata[key] = value;
        }
        const auto model = ml::FunctionModel::make(
            description, [](const ml::FeatureProvider&, ml::ModelState*) { return ml::FeatureProvider(); });
        const auto embedded = SortformerModels(SortformerConfig::defaults(), model, 0).embeddedConfig();
        EXPECT_EQ(embedded.has_value(), c.chunkLen.has_value());
        if (embedded && c.chunkLen) {
            EXPECT_EQ(embedded->chunkLen, *c.chunkLen);
        }
    }
}

TEST(SortformerModelsTest, ComputeUnitRecommendation) {
    constexpr std::uint64_t gib = 1ull << 30;
    auto palettized = SortformerConfig::highContextV2_1();
    palettized.precision = ModelPrecision::palettized;
    auto handMade = SortformerConfig::highContextV2_1();
    handMade.modelVariant.reset();
    struct Case {
        SortformerConfig config;
        std::uint64_t memory;
        ml::ComputeUnits expected;
    };
    // The large fp16 high-context variants go to the CPU below 8 GiB (7.9 GiB included), while 8
    // GiB, the palettized build, a config without a variant, and the default preset all keep every
    // unit.
    for (const auto& c :
         {Case{SortformerConfig::highContextV2_1(), gib * 79 / 10, ml::ComputeUnits::cpuOnly},
          Case{SortformerConfig::highContextV2(), gib * 4, ml::ComputeUnits::cpuOnly},
          Case{SortformerConfig::highContextV2_1(), gib * 8, ml::ComputeUnits::all},
          Case{palettized, gib * 4, ml::ComputeUnits::all}, Case{handMade, gib * 4, ml::ComputeUnits::all},
          Case{SortformerConfig::defaults(), gib * 4, ml::ComputeUnits::all}}) {
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(c.config, c.memory), c.expected);
    }
    // The warning gives its reason and way out in terms of this system.
    quillet::test::CaptureFd stderrCapture;
    // Called only to capture the warning it writes to stderr, since its return value was checked
    // above.
    SortformerModels::recommendedComputeUnits(SortformerConfig::highContextV2(), gib * 4);
    EXPECT_NE(
        stderrCapture.finish().find(
            "Loading large fp16 highContextV2 head on a 4.0GB device with .cpuOnly to avoid a compile that "
            "can "
            "take many minutes. Use SortformerConfig.precision = .palettized for a smaller ~330MB build, or "
            "pass computeUnits explicitly to override."),
        std::string::npos);
    {
        // With CI set the default configuration avoids the GPU; without it all units are allowed.
        ScopedEnv ci("CI", "1");
        EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits,
                  ml::ComputeUnits::cpuAndNeuralEngine);
    }
    ScopedEnv noCi("CI", std::nullopt);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::all);
    EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST(SortformerModelsTest, HubLoadFetchesOnlyTheConfiguredVariant) {
    TempDir temp;
    quillet::test::TestHub hub;
    ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    // The token is unset so that the hub request carries no credentials from the machine running
    // the tests.
    ScopedEnv token("HF_TOKEN", std::nullopt);
    const fs::path built = temp / "built.mlmodelc";
    test::writeTinySortformer(built);
    const std::string repo = Repo::sortformer.remotePath();
    // The hub serves only the fp16 v2.1 build, so loading any other variant would request files
    // that do not exist.
    for (const char* file : {"model.pt", "model.json"}) {
        hub.addFile(repo, "v3/fp16/Sortformer_v2.1.mlmodelc/" + std::string(file),
                    quillet::test::readFile(built / file));
    }

    auto handMade = SortformerConfig::defaults();
    handMade.modelVariant.reset();
    // A config without a variant must be refused before anything is fetched, which the empty
    // request list then confirms.
    try {
        SortformerModels::loadFromHuggingFace(handMade, temp / "Models");
        FAIL() << "loaded without a variant";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(hub.requests().empty());

    const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), temp / "Models",
                                                              ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(models.embeddedConfig());
    // Files land under the models directory, in "sortformer" followed by the repository-relative
    // path of the variant.
    EXPECT_TRUE(fs::exists(temp / "Models" / "sortformer" / "v3/fp16/Sortformer_v2.1.mlmodelc" / "model.pt"));
}

}  // namespace
}  // namespace vocalith
