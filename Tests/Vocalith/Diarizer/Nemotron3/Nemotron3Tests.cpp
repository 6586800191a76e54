/*
 * Tests the Nemotron 3 diarizer's preset lookup, its derived sizes and initial streaming state,
 * and how the model loader keeps its local folder in step with a hub. The hub tests share a
 * fixture that publishes a small model bundle and a silence-embedding file to a local TestHub. The
 * fixture points REGISTRY_URL at that hub, unsets HF_TOKEN, and loads into a temporary models
 * folder. A marker file in that folder names the release its weights belong to. The tests check
 * when the marker is written, when an unmarked or stale folder is discarded, which files are
 * fetched again, and that offline mode deletes and downloads nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Platform/ML/BundleBuilder.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::readFile;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;

TEST(Nemotron3Config, PresetLookup) {
    struct Case {
        std::string name;
        std::optional<std::string> modelFile;  // none: no preset
        bool split = false;
        std::int64_t chunkLen = 0;
    };
    // The table covers case sensitivity ("Offline"), an empty name, and an "-int8" suffix on an
    // unknown or empty base name. Names that resolve can be monolithic, quantised or split-graph.
    // chunkLen stays 0 in rows with no preset, because those rows skip the field checks.
    const std::vector<Case> cases = {
        {"offline", "Nemotron3Diarizer_offline.mlmodelc", false, 340},
        {"Offline", std::nullopt},
        {"", std::nullopt},
        {"verylow", "Nemotron3Diarizer_verylow.mlmodelc", false, 6},
        {"fast32-int8", "Nemotron3Diarizer_fast32_int8.mlmodelc", false, 32},
        {"c128-split-int8", "Nemotron3Diarizer_c128_split_int8.mlmodelc", true, 128},
        {"fast-int8-int8", "Nemotron3Diarizer_fast_int8_int8.mlmodelc", false, 9},
        {"bogus-int8", std::nullopt},
        {"-int8", std::nullopt},
        {"c256-split", "Nemotron3Diarizer_c256_split.mlmodelc", true, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = Nemotron3Config::preset(c.name);
        ASSERT_EQ(config.has_value(), c.modelFile.has_value());
        if (!config) continue;
        EXPECT_EQ(config->modelFileName, *c.modelFile);
        EXPECT_EQ(config->splitGraph, c.split);
        EXPECT_EQ(config->chunkLen, c.chunkLen);
        // Split-graph presets are read from the hub's "split" folder and every other preset from
        // "monolithic/v2", so a wrong flag here sends downloads to the wrong path.
        EXPECT_EQ(config->hubSubdirectory(), c.split ? "split" : "monolithic/v2");
    }
    EXPECT_EQ(Nemotron3Config::preset("offline"), Nemotron3Config::offline());
    // The lookup name need not match the factory name: "ultra" yields ultraLow().
    EXPECT_EQ(Nemotron3Config::preset("ultra"), Nemotron3Config::ultraLow());
}

TEST(Nemotron3Config, DerivedValuesAndInitialState) {
    const auto offline = Nemotron3Config::offline();
    // Worked numbers: 3040 mel frames is 8 × 380 encoder frames, and 27.2 s and 30.4 s are 340 and
    // 380 frames at 0.08 s each.
    EXPECT_EQ(offline.chunkEncFrames(), 380);
    EXPECT_EQ(offline.chunkMelFrames(), 3040);
    EXPECT_EQ(offline.packedFrames(), 684);
    EXPECT_NEAR(offline.chunkSeconds(), 27.2, 1e-9);
    EXPECT_NEAR(offline.latencySeconds(), 30.4, 1e-9);
    const auto fast = Nemotron3Config::fast();
    EXPECT_EQ(fast.packedFrames(), 317);
    EXPECT_NEAR(fast.latencySeconds(), 1.04, 1e-9);

    const Nemotron3StreamingState state(offline);
    // The buffers are allocated at full capacity while both lengths start at zero. 135168 and
    // 20480 are 264 and 40 rows of 512 values, and 2112 and 320 are the same rows of 8
    // predictions.
    EXPECT_EQ(state.spkcache.size(), 135168u);
    EXPECT_EQ(state.spkcachePreds.size(), 2112u);
    EXPECT_EQ(state.fifo.size(), 20480u);
    EXPECT_EQ(state.fifoPreds.size(), 320u);
    EXPECT_EQ(state.spkcacheLength + state.fifoLength, 0);
    EXPECT_FALSE(state.spkcacheCompressed);

    // Every inference error message carries this fixed prefix ahead of the detail passed in.
    EXPECT_STREQ(Nemotron3Error::inferenceFailed("Missing chunk_pre_encode_embs output").what(),
                 "Nemotron 3 diarization inference failed: Missing chunk_pre_encode_embs output");
}

TEST(Nemotron3Models, StaleCacheIsDiscardedUnlessTheMarkerNamesThisRelease) {
    struct Case {
        std::optional<std::string> marker;
        bool kept;
    };
    // The marker must match exactly after surrounding whitespace is trimmed, and case counts. A
    // missing marker, another release, or different letter case all discard the folder.
    const std::vector<Case> cases = {
        {std::nullopt, false},          {"ga-2025-01-01\n", false}, {"ga-2026-09-23\n", true},
        {"  ga-2026-09-23 \n\n", true}, {"GA-2026-09-23", false},
    };
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path folder = temp / "nemotron-3-diarization";
        writeFile(folder / "learnable_sil_emb.bin", "x");
        if (c.marker) writeFile(folder / ".vocalith-nemotron3-weights", *c.marker);
        Nemotron3Models::discardStaleCache(folder);
        EXPECT_EQ(fs::exists(folder / "learnable_sil_emb.bin"), c.kept) << c.marker.value_or("(none)");
    }
    TempDir temp;
    // Discarding a folder that does not exist is not an error.
    EXPECT_NO_THROW(Nemotron3Models::discardStaleCache(temp / "absent"));
}

class Nemotron3HubTest : public testing::Test {
  protected:
    static std::map<std::string, std::string> bundle() { return quillet::test::tinyBundleFiles(); }

    // The default silence file is 2048 zero bytes, which is 512 floats, the size the loader
    // accepts.
    void publish(const std::string& silence = std::string(2048, '\0')) {
        for (const auto& [file, bytes] : bundle()) hub.addFile(repo, modelPath + "/" + file, bytes);
        hub.addFile(repo, "learnable_sil_emb.bin", silence);
    }

    std::vector<std::string> fetched() const {
        // Only download requests (paths containing "/resolve/") are counted, so other hub traffic
        // does not change the totals.
        std::vector<std::string> paths;
        for (const auto& request : hub.requests()) {
            if (request.path.find("/resolve/") != std::string::npos) paths.push_back(request.path);
        }
        return paths;
    }

    TestHub hub;
    // Members initialise in declaration order, so hub exists before its baseURL is read here.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir temp;
    fs::path root = temp / "Models";
    fs::path folder = root / "nemotron-3-diarization";
    const std::string repo = Repo::nemotron3Diarization.remotePath();
    const std::string modelPath = "monolithic/v2/Nemotron3Diarizer_offline.mlmodelc";
};

TEST_F(Nemotron3HubTest, AnEarlierReleaseIsReplacedAndMarked) {
    publish();
    // A complete-looking folder of another release: its files must not be used.
    writeFile(folder / modelPath / "model.json", "{stale");
    writeFile(folder / "learnable_sil_emb.bin", "stale");
    writeFile(folder / ".vocalith-nemotron3-weights", "ga-2025-01-01\n");

    const auto models = Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
    EXPECT_EQ(models.silenceEmbedding().size(), 512u);
    EXPECT_FALSE(models.preEncodeProjection().has_value());
    EXPECT_EQ(readFile(folder / ".vocalith-nemotron3-weights"), "ga-2026-09-23\n");
    // The whole published set is downloaded again rather than trusted, and only then is the marker
    // written.
    EXPECT_EQ(fetched().size(), 3u);

    // Current now: a second load touches nothing on the hub.
    hub.clearRequests();
    Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Nemotron3HubTest, AFailedLoadLeavesNoMarkerSoTheFolderIsFetchedAgain) {
    // 2047 bytes give 511 whole floats, one short of 512, so loading fails after the download.
    publish(std::string(2047, '\0'));
    try {
        Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
        FAIL() << "a short silence embedding loaded";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.kind(), Nemotron3Error::Kind::modelLoadFailed);
        EXPECT_STREQ(error.what(),
                     "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 511 floats, "
                     "expected 512");
    }
    // No marker is written on failure, so the next load treats the folder as unvouched and fetches
    // every file again.
    EXPECT_FALSE(fs::exists(folder / ".vocalith-nemotron3-weights"));

    hub.addFile(repo, "learnable_sil_emb.bin", std::string(2048, '\0'));
    hub.clearRequests();
    const auto models = Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
    EXPECT_EQ(models.silenceEmbedding().size(), 512u);
    EXPECT_EQ(fetched().size(), 3u);
    EXPECT_EQ(readFile(folder / ".vocalith-nemotron3-weights"), "ga-2026-09-23\n");
}

TEST_F(Nemotron3HubTest, OnlyAMissingOrWrongSizedFileIsFetched) {
    publish();
    Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
    struct Case {
        std::string file;
        std::optional<std::string> contents;  // none: removed
    };
    // The cases are a removed file, a wrong-sized silence file, and an empty model.pt inside the
    // model directory.
    const std::vector<Case> cases = {
        {"learnable_sil_emb.bin", std::nullopt},
        {"learnable_sil_emb.bin", std::string(100, '\0')},
        {modelPath + "/model.pt", std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.contents) {
            writeFile(folder / c.file, *c.contents);
        } else {
            fs::remove(folder / c.file);
        }
        hub.clearRequests();
        int progressReports = 0;
        Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root,
                                             platform::ml::ComputeUnits::all,
                                             [&](const DownloadProgress&) { ++progressReports; });
        const auto paths = fetched();
        ASSERT_FALSE(paths.empty());
        for (const auto& path : paths) {
            // substr up to the first '/' gives "monolithic" for the model file and the whole name
            // for the silence file. Every fetch must therefore stay within the damaged item.
            EXPECT_NE(path.find(c.file.substr(0, c.file.find('/'))), std::string::npos) << path;
        }
        if (c.file == "learnable_sil_emb.bin") {
            // Fetching only the silence file never calls the progress callback.
            EXPECT_EQ(progressReports, 0);
        }
        EXPECT_EQ(fs::file_size(folder / "learnable_sil_emb.bin"), 2048u);
    }
}

// A model whose files are all there but damaged is replaced by the hub's copy; offline it is reported as
// damaged, by name, and left as it is.
TEST_F(Nemotron3HubTest, ADamagedModelIsRepairedOnlineAndReportedOffline) {
    publish();
    Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
    const std::string program = readFile(folder / modelPath / "model.pt");
    writeFile(folder / modelPath / "model.pt", "not an archive");
    {
        // Offline mode is process-wide. The local guard's destructor switches it back off even
        // when FAIL() returns early, so later tests run online.
        ModelHub::setOfflineMode(true);
        struct Online {
            ~Online() { ModelHub::setOfflineMode(false); }
        } restore;
        try {
            Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
            FAIL() << "a damaged model loaded";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::modelDamaged);
            // rfind(prefix, 0) == 0 checks that the message starts with the model's relative path
            // and "is damaged: ".
            EXPECT_EQ(std::string(error.what())
                          .rfind("Model nemotron-3-diarization/" + modelPath + " is damaged: ", 0),
                      0u)
                << error.what();
        }
        EXPECT_EQ(readFile(folder / modelPath / "model.pt"), "not an archive");
    }
    hub.clearRequests();
    Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
    EXPECT_EQ(readFile(folder / modelPath / "model.pt"), program);
    // Once online, the repair downloads just model.pt, not the rest of the bundle.
    EXPECT_EQ(fetched().size(), 1u) << "only the damaged file";
}

TEST_F(Nemotron3HubTest, OfflineNothingIsDeleted) {
    publish();
    Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
    // Removing the marker makes a complete folder look unvouched, as if it came from an unknown
    // release.
    fs::remove(folder / ".vocalith-nemotron3-weights");
    ModelHub::setOfflineMode(true);
    struct Online {
        ~Online() { ModelHub::setOfflineMode(false); }
    } restore;
    hub.clearRequests();

    // An unmarked but complete folder is used as it is, and not vouched for.
    const auto models = Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root);
    EXPECT_EQ(models.silenceEmbedding().size(), 512u);
    // Offline, the loader uses the folder but does not write a marker, because nothing was checked
    // against the hub.
    EXPECT_FALSE(fs::exists(folder / ".vocalith-nemotron3-weights"));
    // An incomplete one fails without losing what is there.
    fs::remove(folder / "learnable_sil_emb.bin");
    EXPECT_THROW(Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root), std::exception);
    // The failed offline load leaves the remaining model files in place.
    EXPECT_TRUE(fs::exists(folder / modelPath / "model.json"));
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

TEST_F(Nemotron3HubTest, ABrokenBundleOnTheHubFailsAndIsNotVouchedFor) {
    struct Case {
        std::string name;
        std::string file;                     // in the model folder
        std::optional<std::string> contents;  // none: not published
    };
    const std::vector<Case> cases = {
        {"no model.pt", "model.pt", std::nullopt},
        {"an empty model.pt", "model.pt", std::string()},
        {"an empty model.json", "model.json", std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub brokenHub;
        // Each case builds its own hub and overrides REGISTRY_URL for that iteration only.
        // remove_all below then forces a fresh download from that hub.
        ScopedEnv registryURL{"REGISTRY_URL", brokenHub.baseURL()};
        for (const auto& [file, bytes] : bundle()) {
            if (file != c.file) brokenHub.addFile(repo, modelPath + "/" + file, bytes);
        }
        if (c.contents) brokenHub.addFile(repo, modelPath + "/" + c.file, *c.contents);
        brokenHub.addFile(repo, "learnable_sil_emb.bin", std::string(2048, '\0'));
        fs::remove_all(folder);
        EXPECT_THROW(Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), root), std::exception);
        // A bundle that downloads but fails to load must never be marked as current.
        EXPECT_FALSE(fs::exists(folder / ".vocalith-nemotron3-weights"));
    }
}

}  // namespace
}  // namespace vocalith
