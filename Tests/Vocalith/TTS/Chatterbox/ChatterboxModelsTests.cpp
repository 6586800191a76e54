/*
 * Tests ChatterboxModels::load against a local test hub. serve() publishes the four model folders
 * plus the tables, voice and tokenizer files, and the recording loader notes which bundles load
 * and in what order. The tests cover a first download and then a cache hit with no requests, and
 * refetching a deleted voice. They also cover replacing a corrupt tables file only when online,
 * and the errors raised when the hub's copy is also bad or a file is missing.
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
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace chatterboxtest;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;

// A voice that passes the small() checks: 14 feature rows with 7 tokens.
VoiceSpec goodVoice() {
    VoiceSpec spec;
    spec.featShape = {1, 14, 80};
    spec.tokens = 7;
    return spec;
}

class ChatterboxModelsTest : public ChatterboxHubTest {
  protected:
    ChatterboxModelsTest() {
        // The small() sizes match the files that tablesWriter and voiceWriter produce.
        settings.dimensions = small();
        settings.loader = recordingLoader();
    }

    // The four model folders and the three small files on the hub.
    void serve(const std::string& tables = bytesText(tablesWriter())) {
        for (const std::string& name : ModelNames::Chatterbox::requiredModels()) {
            hub.addFile(repo, name + "/model.json", "{}");
            hub.addFile(repo, name + "/model.pt", "x");
        }
        hub.addFile(repo, "tables/tables.safetensors", tables);
        hub.addFile(repo, "tables/voice-default.safetensors", bytesText(voiceWriter(goodVoice())));
        hub.addFile(repo, "tokenizer/grapheme_mtl_merged_expanded_v1.json", tokenizerJson());
    }
    // Downloads land in a chatterbox-multilingual folder under the temp path, which the fixture
    // also sets as HOME.
    fs::path repoDir() const { return temp / "chatterbox-multilingual"; }

    const std::string repo = Repo::chatterbox.remotePath();
    ChatterboxModels::Settings settings;
};

TEST_F(ChatterboxModelsTest, DownloadsOnceThenLoadsFromTheCache) {
    serve();
    const ChatterboxModels models = ChatterboxModels::load(temp.path(), {}, settings);
    EXPECT_EQ(models.repoDir, repoDir());
    EXPECT_EQ(loaded, (std::vector<std::string>{"T3-Prefill-T256-M1024-fp16.mlmodelc",
                                                "T3-Decode-M1024-fp16-stateful.mlmodelc",
                                                "Flow-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}));
    EXPECT_EQ(models.tables->textEmb.rows, 10);
    EXPECT_EQ(models.voice->promptTokens.size(), 7u);
    // With [en] as 2, a as 3, b as 4, [SPACE] as 1 and [UNK] as 0, "ab c" encodes as the language
    // tag, a, b, the space, then the unknown c.
    EXPECT_EQ(models.tokenizer->encode("ab c", "en"), (std::vector<int64_t>{2, 3, 4, 1, 0}));

    // Requests are cleared first, so only the second load's traffic is counted.
    hub.clearRequests();
    ChatterboxModels::load(temp.path(), {}, settings);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ChatterboxModelsTest, FetchesAMissingVoiceFromTheResolveAddress) {
    serve();
    ChatterboxModels::load(temp.path(), {}, settings);
    // Only the voice is removed, so the next load must fetch that one file by its resolve path.
    fs::remove(repoDir() / "tables/voice-default.safetensors");
    hub.clearRequests();
    ChatterboxModels::load(temp.path(), {}, settings);
    EXPECT_FALSE(hub.requestsFor("/" + repo + "/resolve/main/tables/voice-default.safetensors").empty());
}

TEST_F(ChatterboxModelsTest, RepairsABrokenTablesFileOnceUnlessOffline) {
    serve();
    ChatterboxModels::load(temp.path(), {}, settings);
    // A 3-byte file cannot parse as safetensors, so the next load finds a malformed tables file.
    quillet::test::writeFile(repoDir() / "tables/tables.safetensors", "abc");

    ModelHub::setOfflineMode(true);
    try {
        ChatterboxModels::load(temp.path(), {}, settings);
        ADD_FAILURE() << "loaded a broken tables file";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::malformedAsset);
    }
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(fs::file_size(repoDir() / "tables/tables.safetensors"), 3u) << "offline deletes nothing";

    // Back online, the broken copy is replaced from the hub, and the result has the 7 speech
    // position rows that tablesWriter writes.
    const ChatterboxModels repaired = ChatterboxModels::load(temp.path(), {}, settings);
    EXPECT_EQ(repaired.tables->speechPos.rows, 7);
}

TEST_F(ChatterboxModelsTest, ASecondBadCopyOrAMissingFileFails) {
    // The hub's own copy is bad too: the repair's failure is thrown.
    serve(bytesText(tablesWriter(7)));
    try {
        ChatterboxModels::load(temp.path(), {}, settings);
        ADD_FAILURE() << "loaded narrow tables";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.description(), "Chatterbox asset is malformed: tables dimensions mismatch");
    }

    // A separate folder holding the model files and a one-byte tables file but no voice, against a
    // hub that serves only the model files.
    TempDir other{"chatterbox-models-404"};
    for (const std::string& name : ModelNames::Chatterbox::requiredModels()) {
        quillet::test::writeFile(other / "chatterbox-multilingual" / name / "model.json", "{}");
        quillet::test::writeFile(other / "chatterbox-multilingual" / name / "model.pt", "x");
    }
    quillet::test::writeFile(other / "chatterbox-multilingual" / "tables/tables.safetensors", "x");
    TestHub empty;
    // For this scope REGISTRY_URL points at the empty hub instead of the fixture's hub.
    ScopedEnv emptyRegistry{"REGISTRY_URL", empty.baseURL()};
    for (const std::string& name : ModelNames::Chatterbox::requiredModels()) {
        empty.addFile(repo, name + "/model.json", "{}");
        empty.addFile(repo, name + "/model.pt", "x");
    }
    try {
        ChatterboxModels::load(other.path(), {}, settings);
        ADD_FAILURE() << "no error for a missing voice";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        // The downloader's 404 names the repo and the voice path.
        EXPECT_EQ(error.assetDescription(), "chatterbox tables/voice-default.safetensors");
    }
}

}  // namespace
}  // namespace vocalith
