/*
 * Exercises the pocket TTS resource downloader against a local test hub: the fixture points
 * REGISTRY_URL at the hub, gives HF_TOKEN no value and sets HOME to a temporary folder, and the
 * tests pass that folder to the downloader and expect files under its Models/pocket-tts. Each test
 * either publishes files on the hub or writes a cached pack by hand, then calls ensureModels,
 * ensureVoice, ensureMimiEncoder or ensurePackMimiEncoder. It checks the returned paths, which
 * files exist and their sizes, and the hub's recorded requests. Requests are cleared before a call
 * whenever the test counts only that call's traffic. The skip-rule test needs no hub, as
 * shouldSkipAsset only decides from a path and a required set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "PocketTtsFailure.hpp"
#include "PocketTtsPackFixture.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::HubFault;
using quillet::test::PocketTtsPackFixture;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using Downloader = PocketTtsResourceDownloader;
using Placement = PocketTtsModelPlacement;

// The eight compiled models servePack publishes for a language; the gpu placement keeps
// cond_prefill, flowlm_step, flow_decoder_fused and mimi_decoder, the ane placement keeps the _ane
// variants, and flowlm_stepv2 and mimi_encoderv3 are left out by both, so one list shows the
// filtering both ways.
const std::vector<std::string> packModels{"cond_prefill.mlmodelc",    "cond_prefill_ane.mlmodelc",
                                          "flowlm_step.mlmodelc",     "flowlm_stepv2.mlmodelc",
                                          "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                                          "mimi_decoder.mlmodelc",    "mimi_encoderv3.mlmodelc"};

// Copies raw bytes into a std::string, the body type hub.addFile and touch take.
std::string text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}
// Four bytes per float holding 0, 1, 2, and so on, so floats(1024) is 4096 bytes and floats(32768)
// is 131072 bytes, the sizes the backfill tests compare.
std::string floats(size_t count) {
    return text(PocketTtsPackFixture::floats(count));
}

// Parent folders are made first so a file can be placed deep in a model folder; the default "x"
// keeps the file non-empty.
void touch(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed before touch returns and later checks
    // see the content.
    std::ofstream(path, std::ios::binary) << content;
}

// Each test gets a fresh temporary home, hub and environment, so no cache or request log carries
// over between tests.
class PocketTtsDownloadTest : public ::testing::Test {
  protected:
    TempDir temp{"pockettts-download"};
    TestHub hub;
    // Declared after hub because members initialize in declaration order and this one reads
    // hub.baseURL().
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // Passing std::nullopt supplies no token value while the tests run.
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    ScopedEnv home{"HOME", temp.path().string()};
    // The remote path every published file, resolve path and listing path is built on.
    const std::string repo = Repo::pocketTts.remotePath();
    // Where the tests expect the downloader's cache for temp.path(); a language pack lives at
    // repoDir/v2.1/<language>.
    const fs::path repoDir = temp / "Models" / "pocket-tts";
    using NameSetLike = std::unordered_set<std::string>;

    // A served model is two files, model.json and model.pt; the tests treat a local copy lacking
    // either as incomplete.
    void serveModel(const std::string& folder) {
        hub.addFile(repo, folder + "/model.json", "{}");
        hub.addFile(repo, folder + "/model.pt", "weights");
    }
    // Every model of a language in the repository, plus what a pack download must leave out.
    void servePack(const std::string& language, bool withState = false) {
        // For "english" this is "v2.1/english/", the prefix both the hub paths and the cached
        // folder share.
        const std::string root = "v2.1/" + language + "/";
        for (const auto& model : packModels) serveModel(root + model);
        if (withState) serveModel(root + "pocket_state.mlmodelc");
        // A 32-float bos row is 128 bytes.
        hub.addFile(repo, root + "constants_bin/bos_emb.bin", floats(32));
        // 2048 floats make two embedding rows of 1024, 8192 bytes in all.
        hub.addFile(repo, root + "constants_bin/text_embed_table.bin", floats(2048));
        hub.addFile(repo, root + "constants_bin/tokenizer.model", "tokenizer");
        // Decoys a pack download must leave out: an old constants folder, an .mlpackage and a
        // verify.wav.
        hub.addFile(repo, root + "constants/old.bin", "old");
        hub.addFile(repo, root + "cond_prefill.mlpackage/Manifest.json", "{}");
        hub.addFile(repo, root + "verify.wav", "RIFF");
    }
    // A complete cached pack for a placement, written locally.
    fs::path cachePack(const std::string& language, const NameSetLike& names) {
        // Written straight to the place the downloader caches to, so ensureModels finds a pack
        // without any hub files.
        const fs::path root = repoDir / "v2.1" / language;
        for (const auto& name : names) {
            // Compiled models get both data files so they count as complete; other names only
            // become empty folders.
            if (name.ends_with(".mlmodelc")) {
                touch(root / name / "model.json", "{}");
                touch(root / name / "model.pt", "x");
            } else
                fs::create_directories(root / name);
        }
        // Only the three required constants are written; bos_before_voice.bin is absent, so
        // ensureModels still tries its backfill.
        for (const char* file : {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model"})
            touch(root / "constants_bin" / file);
        return root;
    }
};

// Pure rule check: each path is judged against the fp16 gpu and ane required sets, showing which
// skips depend on placement and which are fixed.
TEST(PocketTtsSkipRuleTest, KeepsOnlyTheRequiredModelsAndConstants) {
    const auto gpu = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu);
    const auto ane = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::ane);
    struct Case {
        std::string path;
        bool skipGpu, skipAne;
    };
    // README.md is kept by both rules, so files outside compiled models and excluded folders pass;
    // a doubled slash still counts as constants_bin.
    const std::vector<Case> cases{
        {"v2.1/english/cond_prefill.mlmodelc/model.pt", false, true},
        {"v2.1/english/cond_prefill_ane.mlmodelc/model.pt", true, false},
        {"v2.1/english/flowlm_stepv2.mlmodelc/model.pt", true, true},
        {"v2.1/english/mimi_encoderv3.mlmodelc/model.json", true, true},
        {"v2.1/english/constants/old.bin", true, true},
        {"v2.1/english/constants_bin/bos_emb.bin", false, false},
        {"v2.1/english/x.mlpackage/Data/weights.bin", true, true},
        {"v2.1/english/cond_prefill.mlpackage", true, true},
        {"v2.1/english/constants_bin/.DS_Store", true, true},
        {"v2.1/english/verify.wav", true, true},
        {"v2.1/english/README.md", false, false},
        // Only the first compiled-model part decides.
        {"v2.1/english/mimi_decoder.mlmodelc/inner/flowlm_stepv2.mlmodelc/x", false, false},
        {"v2.1//english//constants_bin/tokenizer.model", false, false},
    };
    // Streaming the path names the failing case in the report.
    for (const auto& c : cases) {
        EXPECT_EQ(Downloader::shouldSkipAsset(c.path, gpu), c.skipGpu) << c.path;
        EXPECT_EQ(Downloader::shouldSkipAsset(c.path, ane), c.skipAne) << c.path;
    }
}

// Walks one language pack through a first download, cache hits, damaged-cache refetches and a
// placement change.
TEST_F(PocketTtsDownloadTest, PackDownloadTakesWhatThePlacementNeedsThenComesFromTheCache) {
    servePack("english");
    std::vector<double> fractions;
    const fs::path folder = Downloader::ensureModels(
        PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16, Placement::gpu,
        [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    // The returned folder is the language folder, not the repository root.
    EXPECT_EQ(folder, repoDir / "v2.1" / "english");
    EXPECT_FALSE(fractions.empty());
    for (const char* kept : {"cond_prefill.mlmodelc/model.pt", "flowlm_step.mlmodelc/model.json",
                             "flow_decoder_fused.mlmodelc/model.pt", "mimi_decoder.mlmodelc/model.pt",
                             "constants_bin/bos_emb.bin"})
        EXPECT_TRUE(fs::exists(folder / kept)) << kept;
    for (const char* left :
         {"cond_prefill_ane.mlmodelc", "flowlm_stepv2.mlmodelc", "flowlm_step_ane.mlmodelc",
          "mimi_encoderv3.mlmodelc", "constants", "cond_prefill.mlpackage", "verify.wav"})
        EXPECT_FALSE(fs::exists(folder / left)) << left;

    // Cached now: no listing; the missing bos backfill is tried, fails at the hub and is only a warning.
    hub.clearRequests();
    // With the pack complete, the only request is the bos_before_voice resolve; the hub does not
    // publish it, the call still returns the folder.
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                                       Placement::gpu),
              folder);
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].path,
              TestHub::resolvePath(repo, "main", "v2.1/english/constants_bin/bos_before_voice.bin"));

    // A cached model that lost its data file is no cache: the pack is fetched again.
    fs::remove(folder / "mimi_decoder.mlmodelc" / "model.json");
    Downloader::ensureModels(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu);
    EXPECT_TRUE(fs::exists(folder / "mimi_decoder.mlmodelc" / "model.json"));

    // So is a constants folder that an interrupted download left without a file, or with a part of one.
    for (const char* damage : {"remove", "partial"}) {
        fs::remove(folder / "constants_bin/tokenizer.model");
        if (std::string(damage) == "partial") touch(folder / "constants_bin/tokenizer.model.partial");
        hub.clearRequests();
        Downloader::ensureModels(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                                 Placement::gpu);
        EXPECT_TRUE(fs::exists(folder / "constants_bin/tokenizer.model")) << damage;
        EXPECT_FALSE(fs::exists(folder / "constants_bin/tokenizer.model.partial")) << damage;
        EXPECT_FALSE(hub.requestsFor(TestHub::listingPath(repo, "main", "v2.1/english")).empty()) << damage;
    }

    // The ane placement wants other names, so the pack is downloaded under the ane rule.
    Downloader::ensureModels(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                             Placement::ane);
    EXPECT_TRUE(fs::exists(folder / "cond_prefill_ane.mlmodelc" / "model.pt"));
    EXPECT_TRUE(fs::exists(folder / "flowlm_step_ane.mlmodelc" / "model.pt"));
}

// aneState needs pocket_state.mlmodelc, which servePack does not publish by default; the pack
// downloads first and then the call throws.
TEST_F(PocketTtsDownloadTest, AneStateWithoutTheStateModelFailsAfterTheDownload) {
    servePack("german");
    const std::string expected =
        "pocket_state.mlmodelc is required for the `.aneState` placement but is not published "
        "upstream. Install the Trial 23 multifunction artifact (exported outside Vocalith, "
        "which ships no export tool; pocket_flowlm_mf_state.mlmodelc) at " +
        (repoDir / "v2.1/german/pocket_state.mlmodelc").string() + ".";
    try {
        Downloader::ensureModels(PocketTtsLanguage::german, temp.path(), PocketTtsPrecision::int8,
                                 Placement::aneState);
        FAIL() << "no error";
    } catch (const PocketTTSError& error) {
        // The error is modelNotFound and its message gives the exact local path where the state
        // model must be placed.
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
        EXPECT_EQ(error.message(), expected);
    }
    // The rest of the pack stays on disk after the error, so a later call only needs the state
    // model.
    EXPECT_TRUE(fs::exists(repoDir / "v2.1/german/mimi_decoder.mlmodelc/model.json"));
    EXPECT_TRUE(fs::exists(repoDir / "v2.1/german/constants_bin/bos_emb.bin"));

    // Once the state model is served, the same call returns the language folder.
    serveModel("v2.1/german/pocket_state.mlmodelc");
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::german, temp.path(), PocketTtsPrecision::int8,
                                       Placement::aneState),
              repoDir / "v2.1/german");
}

// A 24-layer pack also backfills speaker_proj_weight.bin and the repository-wide
// encoder_recover_pinv.bin alongside bos_before_voice.bin.
TEST_F(PocketTtsDownloadTest, BackfillsWriteOnlyValidFilesAndStopOnceTheyAreThere) {
    const auto required = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu);
    const fs::path folder = cachePack("german_24l", {required.begin(), required.end()});
    const std::string root = "v2.1/german_24l/constants_bin/";
    // 1024 floats, 4096 bytes: the size a bos row must have.
    hub.addFile(repo, root + "bos_before_voice.bin", floats(1024));
    hub.addFile(repo, root + "speaker_proj_weight.bin", floats(1000));  // the wrong size: never written
    // Published at the repository root, so it lands in repoDir rather than in the language folder.
    hub.addFile(repo, "encoder_recover_pinv.bin", floats(32768));

    Downloader::ensureModels(PocketTtsLanguage::german24L, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu);
    EXPECT_EQ(fs::file_size(folder / "constants_bin/bos_before_voice.bin"), 4096u);
    EXPECT_FALSE(fs::exists(folder / "constants_bin/speaker_proj_weight.bin"));
    EXPECT_EQ(fs::file_size(repoDir / "encoder_recover_pinv.bin"), 131072u);
    // Three requests, one per backfill, including the rejected one.
    EXPECT_EQ(hub.requests().size(), 3u);

    // Only the file still missing is asked for again.
    hub.clearRequests();
    // Files already written are not asked for; only the rejected speaker projection is requested
    // again.
    Downloader::ensureModels(PocketTtsLanguage::german24L, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu);
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].path, TestHub::resolvePath(repo, "main", root + "speaker_proj_weight.bin"));

    // 32768 floats, 131072 bytes, is accepted where 1000 floats (4000 bytes) were not.
    hub.addFile(repo, root + "speaker_proj_weight.bin", floats(32768));
    Downloader::ensureModels(PocketTtsLanguage::german24L, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu);
    EXPECT_EQ(fs::file_size(folder / "constants_bin/speaker_proj_weight.bin"), 131072u);
    hub.clearRequests();
    // With every backfill present a call makes no hub request.
    Downloader::ensureModels(PocketTtsLanguage::german24L, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu);
    EXPECT_TRUE(hub.requests().empty());
}

// An HTML body at the bos path has the wrong size, so nothing is written and ensureModels still
// returns the cached pack.
TEST_F(PocketTtsDownloadTest, BosBackfillOfTheWrongSizeLeavesThePackLoadable) {
    const auto required = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu);
    const fs::path folder = cachePack("english", {required.begin(), required.end()});
    hub.addFile(repo, "v2.1/english/constants_bin/bos_before_voice.bin", "<html>not found</html>");
    EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                                       Placement::gpu),
              folder);
    EXPECT_FALSE(fs::exists(folder / "constants_bin/bos_before_voice.bin"));
    // A 6-layer pack asks for no projection files.
    EXPECT_EQ(hub.requests().size(), 1u);
}

// Whatever the hub answers, a backfill writes a whole valid file or nothing, and the pack stays usable.
TEST_F(PocketTtsDownloadTest, BackfillsSurviveAMisbehavingHub) {
    // Each case faults both backfills at once; the pack must stay loadable and neither file may
    // appear in full or in part.
    const auto required = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu);
    const fs::path folder = cachePack("german_24l", {required.begin(), required.end()});
    const std::string bos = "v2.1/german_24l/constants_bin/bos_before_voice.bin";
    const std::string pinv = "encoder_recover_pinv.bin";
    // The NaN goes at byte 400, float index 100; the infinity at byte 4000, float index 1000, so
    // both bodies keep their valid sizes and only the finiteness check rejects them.
    std::string nanBody = floats(1024);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(nanBody.data() + 400, &nan, sizeof nan);
    std::string infBody = floats(32768);
    const float inf = std::numeric_limits<float>::infinity();
    std::memcpy(infBody.data() + 4000, &inf, sizeof inf);
    // Valid bodies are published so that each failure comes from the fault alone.
    hub.addFile(repo, bos, floats(1024));
    hub.addFile(repo, pinv, floats(32768));
    struct Case {
        std::string name;
        HubFault bosFault, pinvFault;
    };
    const std::vector<Case> cases{
        {"truncated", HubFault::truncate(1000), HubFault::truncate(70000)},
        {"html page with 200", HubFault::htmlPage(200), HubFault::htmlPage(200)},
        {"rate limited", HubFault::rateLimited(429, "1"), HubFault::rateLimited(429, std::nullopt)},
        {"non-finite values", HubFault{.bodyOverride = nanBody}, HubFault{.bodyOverride = infBody}},
        {"longer than asked, no length", HubFault::overlong(4, true), HubFault::overlong(4, true)},
    };
    for (const auto& c : cases) {
        // Faults are keyed by the resolve path the downloader requests.
        hub.addFault(TestHub::resolvePath(repo, "main", bos), c.bosFault);
        hub.addFault(TestHub::resolvePath(repo, "main", pinv), c.pinvFault);
        EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::german24L, temp.path(),
                                           PocketTtsPrecision::fp16, Placement::gpu),
                  folder)
            << c.name;
        EXPECT_FALSE(fs::exists(folder / "constants_bin/bos_before_voice.bin")) << c.name;
        EXPECT_FALSE(fs::exists(repoDir / pinv)) << c.name;
    }
    // With no fault added for this call, both valid bodies arrive: 4096 and 131072 bytes.
    Downloader::ensureModels(PocketTtsLanguage::german24L, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu);
    EXPECT_EQ(fs::file_size(folder / "constants_bin/bos_before_voice.bin"), 4096u);
    EXPECT_EQ(fs::file_size(repoDir / pinv), 131072u);
}

// Stores of both precisions may share one cache: a complete model of the other precision is theirs.
TEST_F(PocketTtsDownloadTest, VariantRemovalTakesOnlyAnUnusableLeftover) {
    const auto required = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu);
    const fs::path folder = cachePack("english", {required.begin(), required.end()});
    // Writing a valid bos row up front means no backfill is needed, so the hub sees no request at
    // all.
    touch(folder / "constants_bin/bos_before_voice.bin", floats(1024));
    // A complete flowlm_stepv2 with both data files survives a gpu fp16 call.
    touch(folder / "flowlm_stepv2.mlmodelc/model.json", "{}");
    touch(folder / "flowlm_stepv2.mlmodelc/model.pt", "x");
    Downloader::ensureModels(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu);
    EXPECT_TRUE(fs::exists(folder / "flowlm_stepv2.mlmodelc/model.json"));
    EXPECT_TRUE(hub.requests().empty());

    // With only a .partial left inside, the variant folder is removed, while the required
    // flowlm_step is kept.
    fs::remove(folder / "flowlm_stepv2.mlmodelc/model.json");
    fs::remove(folder / "flowlm_stepv2.mlmodelc/model.pt");
    touch(folder / "flowlm_stepv2.mlmodelc/model.pt.partial");
    Downloader::ensureModels(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu);
    EXPECT_FALSE(fs::exists(folder / "flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "flowlm_step.mlmodelc"));
}

// Voice prompts are fetched into constants_bin under a cleaned name, checked as voice files before
// caching and read from the cache after.
TEST_F(PocketTtsDownloadTest, VoicesAreFetchedCleanedCheckedAndCached) {
    const fs::path language = repoDir / "v2.1/english";
    fs::create_directories(language / "constants_bin");
    const std::string root = "v2.1/english/constants_bin/";
    // A valid voice with caches and offsets for layers 0 and 1, three positions and offset 5.
    hub.addFile(repo, root + "myvoice.safetensors",
                text(PocketTtsPackFixture::voice({0, 1}, {0, 1}, 3, 5).build()));
    hub.addFile(repo, root + "broken.safetensors", "not a voice file at all");

    // "my-voice!" is cleaned to "myvoice", the name it is fetched and stored under, and the loaded
    // voice carries a cache snapshot.
    const auto voice = Downloader::ensureVoice("my-voice!", PocketTtsLanguage::english, language);
    EXPECT_TRUE(fs::exists(language / "constants_bin/myvoice.safetensors"));
    EXPECT_TRUE(voice.cacheSnapshot.has_value());
    hub.clearRequests();
    // The cleaned name finds the cached file, so no request is made.
    Downloader::ensureVoice("myvoice", PocketTtsLanguage::english, language);
    EXPECT_TRUE(hub.requests().empty());

    // "--" has nothing left after cleaning and fails before any hub access.
    EXPECT_EQ(quillet::test::processingFailure(
                  [&] { Downloader::ensureVoice("--", PocketTtsLanguage::english, language); }),
              "Invalid voice name: --");

    // A voice the hub lacks throws the asset error with status 404 and a description naming voice
    // and language, and writes nothing.
    try {
        Downloader::ensureVoice("absent", PocketTtsLanguage::english, language);
        FAIL() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.assetDescription(), "absent voice prompt (english)");
    }
    EXPECT_FALSE(fs::exists(language / "constants_bin/absent.safetensors"));

    // A body that is no voice file never reaches the cache, so a later call fetches afresh.
    EXPECT_ANY_THROW(Downloader::ensureVoice("broken", PocketTtsLanguage::english, language));
    EXPECT_FALSE(fs::exists(language / "constants_bin/broken.safetensors"));

    // A damaged voice already in the cache is replaced rather than failing every load; one the cache
    // cannot read at all is reported and left alone.
    touch(language / "constants_bin/myvoice.safetensors", "half a voice");
    EXPECT_TRUE(
        Downloader::ensureVoice("myvoice", PocketTtsLanguage::english, language).cacheSnapshot.has_value());
    EXPECT_GT(fs::file_size(language / "constants_bin/myvoice.safetensors"), 12u);
    // A folder with a voice's file name cannot be read as a cached file: the call throws, keeps it
    // and sends no request.
    fs::create_directories(language / "constants_bin/folder.safetensors");
    hub.clearRequests();
    EXPECT_ANY_THROW(Downloader::ensureVoice("folder", PocketTtsLanguage::english, language));
    EXPECT_TRUE(fs::exists(language / "constants_bin/folder.safetensors"));
    EXPECT_TRUE(hub.requests().empty());
}

// The shared encoder lives at the repository root; a language may publish its own, which
// ensurePackMimiEncoder returns when complete.
TEST_F(PocketTtsDownloadTest, EncodersSharedAndPerLanguage) {
    // Nothing is published yet, so the shared encoder cannot be found and the call throws.
    EXPECT_ANY_THROW(Downloader::ensureMimiEncoder(temp.path()));
    serveModel("mimi_encoderv2.mlmodelc");
    EXPECT_EQ(Downloader::ensureMimiEncoder(temp.path()), repoDir / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(repoDir / "mimi_encoderv2.mlmodelc/model.pt"));
    // The shared encoder half there (an interrupted download) is completed, not taken as it is.
    for (const bool emptied : {true, false}) {
        fs::remove_all(repoDir / "mimi_encoderv2.mlmodelc");
        if (emptied)
            fs::create_directories(repoDir / "mimi_encoderv2.mlmodelc");
        else
            touch(repoDir / "mimi_encoderv2.mlmodelc/model.pt.partial", "wei");
        EXPECT_EQ(Downloader::ensureMimiEncoder(temp.path()), repoDir / "mimi_encoderv2.mlmodelc");
        EXPECT_TRUE(fs::exists(repoDir / "mimi_encoderv2.mlmodelc/model.json")) << emptied;
        EXPECT_FALSE(fs::exists(repoDir / "mimi_encoderv2.mlmodelc/model.pt.partial")) << emptied;
    }

    // Published without its data file: one download, one clear and a second download, then no result.
    hub.addFile(repo, "v2.1/italian/mimi_encoderv3.mlmodelc/model.pt", "weights");
    const std::string listing = TestHub::listingPath(repo, "main", "v2.1/italian/mimi_encoderv3.mlmodelc");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(PocketTtsLanguage::italian, temp.path()), std::nullopt);
    EXPECT_EQ(hub.requestsFor(listing).size(), 2u);

    // A program whose transfer never finished makes the local copy incomplete; the retry brings the whole
    // bundle. A partial copy beside the whole program is a leftover and blocks nothing.
    hub.addFile(repo, "v2.1/italian/mimi_encoderv3.mlmodelc/model.json", "{}");
    const fs::path encoder = repoDir / "v2.1/italian/mimi_encoderv3.mlmodelc";
    touch(encoder / "model.json", "{}");
    fs::remove(encoder / "model.pt");
    touch(encoder / "model.pt.partial");
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(PocketTtsLanguage::italian, temp.path()), encoder);
    EXPECT_EQ(quillet::test::readFile(encoder / "model.pt"), "weights");
    EXPECT_FALSE(fs::exists(encoder / "model.pt.partial"));
    // A partial beside a complete model.pt is ignored: the encoder is returned with no request.
    touch(encoder / "model.pt.partial");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(PocketTtsLanguage::italian, temp.path()), encoder);
    EXPECT_TRUE(hub.requests().empty());

    // The hub failing is no error: the caller falls back to the shared encoder.
    EXPECT_EQ(Downloader::ensurePackMimiEncoder(PocketTtsLanguage::spanish, temp.path()), std::nullopt);
}

}  // namespace
}  // namespace vocalith
