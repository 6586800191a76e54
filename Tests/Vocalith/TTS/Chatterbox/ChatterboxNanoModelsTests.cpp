/*
 * Tests ChatterboxNanoModels::load, which picks model bundles by output capacity but keeps one
 * chatterbox-nano folder for all of them. serve() publishes the bundles of every capacity, tables
 * without speech positions, a voice, and a tokenizer split into vocab, merges and added tokens.
 * The tests check that standard and extended loads share cached files while fetching only the
 * bundles they use. They also check that a corrupt voice is repaired only online, without an
 * Authorization header, and the errors for a mismatched voice and missing tables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChatterboxFixtures.hpp"
#include "ChatterboxHubTest.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace chatterboxtest;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;

// A voice with featRows rows of 80 features and the given number of prompt tokens; 14 rows with 7
// tokens loads, while 14 with 6 does not.
VoiceSpec voiceOf(int64_t featRows, int64_t tokens) {
    VoiceSpec spec;
    spec.featShape = {1, featRows, 80};
    spec.tokens = tokens;
    return spec;
}

class ChatterboxNanoModelsTest : public ChatterboxHubTest {
  protected:
    ChatterboxNanoModelsTest() {
        settings.dimensions = small();
        settings.loader = recordingLoader();
    }

    void serve(const VoiceSpec& voice = voiceOf(14, 7)) {
        for (const auto capacity : ChatterboxNanoOutputCapacity::allCases())
            for (const std::string& name : ModelNames::ChatterboxNano::requiredModels(capacity)) {
                hub.addFile(repo, name + "/model.json", "{}");
                hub.addFile(repo, name + "/model.pt", "x");
            }
        // Written without speech_pos_emb, and the Nano load still succeeds.
        hub.addFile(repo, "tables/tables.safetensors", bytesText(tablesWriter(8, false)));
        hub.addFile(repo, "tables/voice-default.safetensors", bytesText(voiceWriter(voice)));
        // The vocab maps a to 3 and U+0120 followed by a to 4. The merge line joins U+0120 and a,
        // and <x> is an added token with id 9.
        hub.addFile(repo, "tokenizer/vocab.json", R"({"a": 3, "\u0120a": 4})");
        hub.addFile(repo, "tokenizer/merges.txt", "#version: 0.2\n\u0120 a\n");
        hub.addFile(repo, "tokenizer/added_tokens.json", R"({"<x>": 9})");
    }
    ChatterboxNanoModels load(
        ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard) {
        return ChatterboxNanoModels::load(temp.path(), capacity, {}, settings);
    }
    fs::path repoDir() const { return temp / "chatterbox-nano"; }

    const std::string repo = Repo::chatterboxNano.remotePath();
    ChatterboxNanoModels::Settings settings;
};

TEST_F(ChatterboxNanoModelsTest, StandardThenExtendedShareTheFolder) {
    serve();
    const ChatterboxNanoModels standard = load();
    EXPECT_EQ(standard.repoDir, repoDir());
    EXPECT_EQ(standard.capacity, ChatterboxNanoOutputCapacity::standard);
    EXPECT_EQ(loaded, (std::vector<std::string>{"T3Nano-Prefill-T512-M1536-fp16.mlmodelc",
                                                "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
                                                "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}));
    // "a a<x>" splits into a (3), the space-marked a (4) through the merge, and the added <x> (9).
    EXPECT_EQ(standard.tokenizer->encode("a a<x>"), (std::vector<int64_t>{3, 4, 9}));
    EXPECT_EQ(standard.tables->speechEmb.rows, 12);
    // A standard load leaves the extended flow bundle unfetched.
    EXPECT_FALSE(fs::exists(repoDir() / "FlowMean-N1000-fp16.mlmodelc"));

    hub.clearRequests();
    load();
    EXPECT_TRUE(hub.requests().empty());

    // loaded is cleared so that indexes 2 and 3 hold the extended load's flow and vocoder.
    loaded.clear();
    const ChatterboxNanoModels extended = load(ChatterboxNanoOutputCapacity::extended);
    EXPECT_EQ(extended.capacity, ChatterboxNanoOutputCapacity::extended);
    EXPECT_EQ(loaded[2], "FlowMean-N1000-fp16.mlmodelc");
    EXPECT_EQ(loaded[3], "HiFT-T2000-fp16.mlmodelc");
    // The extended bundles were not cached yet, so this load reaches the hub.
    EXPECT_FALSE(hub.requests().empty());
}

TEST_F(ChatterboxNanoModelsTest, RepairsACorruptVoiceUnlessOffline) {
    serve();
    load();
    // Two bytes of text replace the cached voice.
    quillet::test::writeFile(repoDir() / "tables/voice-default.safetensors", "xy");

    ModelHub::setOfflineMode(true);
    // rfind at position 0 checks that the message starts with the malformed-asset prefix.
    EXPECT_EQ(malformed([&] { load(); }).rfind("Chatterbox asset is malformed: ", 0), 0u);
    ModelHub::setOfflineMode(false);
    // Offline, the corrupt voice stays on disk unchanged.
    EXPECT_EQ(fs::file_size(repoDir() / "tables/voice-default.safetensors"), 2u);

    hub.clearRequests();
    // HF_TOKEN holds a value for this scope, unlike the fixture's unset one.
    ScopedEnv secret{"HF_TOKEN", "secret"};
    EXPECT_EQ(load().voice->promptTokens.size(), 7u);
    // All five small files were fetched again, each with a plain GET that carries no token.
    ASSERT_EQ(hub.requests().size(), 5u);
    for (const TestHub::RecordedRequest& request : hub.requests())
        EXPECT_FALSE(request.header("Authorization")) << request.path;
}

TEST_F(ChatterboxNanoModelsTest, BadVoicesAndMissingFilesFail) {
    serve(voiceOf(14, 6));
    // Six tokens for 14 feature rows fail the voice check with exactly this message.
    EXPECT_EQ(malformed([&] { load(); }), "Chatterbox asset is malformed: voice dimensions mismatch");

    TempDir other{"chatterbox-nano-404"};
    // The model files exist locally and on the hub, but neither the tables nor the voice exists
    // anywhere, so the load fails on a download.
    for (const std::string& name : ModelNames::ChatterboxNano::requiredModels()) {
        quillet::test::writeFile(other / "chatterbox-nano" / name / "model.json", "{}");
        quillet::test::writeFile(other / "chatterbox-nano" / name / "model.pt", "x");
    }
    TestHub sparse;
    ScopedEnv sparseRegistry{"REGISTRY_URL", sparse.baseURL()};
    for (const std::string& name : ModelNames::ChatterboxNano::requiredModels()) {
        sparse.addFile(repo, name + "/model.json", "{}");
        sparse.addFile(repo, name + "/model.pt", "x");
    }
    try {
        ChatterboxNanoModels::load(other.path(), ChatterboxNanoOutputCapacity::standard, {}, settings);
        ADD_FAILURE() << "no error for missing tables";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        // The error names the Nano repo and the tables path.
        EXPECT_EQ(error.assetDescription(), "chatterbox-nano tables/tables.safetensors");
    }
}

}  // namespace
}  // namespace vocalith
