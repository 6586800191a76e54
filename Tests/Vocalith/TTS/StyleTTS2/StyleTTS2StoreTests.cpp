/*
 * Exercises StyleTTS2ResourceDownloader and StyleTTS2ModelStore against a TestHub reached through
 * REGISTRY_URL, with HF_TOKEN unset and HOME inside a temporary directory. placeBundle writes a
 * tiny bundle into the local repo folder, and publish puts the same files on the hub. A test
 * thereby chooses, model by model, whether a file is cached, downloadable or absent. hubRequests
 * shows whether a call was served from disk. Store tests read the chain's record of loads and
 * compute units to check order, per-model units, partial loads and on-demand token buckets.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/FakeStyleTTS2Chain.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ErrorKind.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;
using Slot = StyleTTS2ModelStore::Slot;

class StyleTTS2Fixture : public testing::Test {
protected:
    // Online for every test, so missing files are fetched from the test hub; TearDown resets it
    // because one test switches offline mode on.
    void SetUp() override { ModelHub::setOfflineMode(false); }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    void placeBundle(const std::string& name) {
        for (const auto& [file, bytes] : quillet::test::tinyBundleFiles()) writeFile(repo / name / file, bytes);
    }
    void placeDefaults(const std::string& except = {}) {
        // except leaves one named model out so that it is missing locally.
        for (const auto& name : ModelNames::StyleTTS2::requiredModels())
            if (name != except) placeBundle(name);
    }
    void publish(const std::string& name) {
        // Mirrors the local layout on the hub as sub-path, model folder, then file, inside the
        // styletts2 repository.
        const std::string prefix = *Repo::styletts2.subPath() + "/" + name + "/";
        for (const auto& [file, bytes] : quillet::test::tinyBundleFiles())
            hub.addFile(Repo::styletts2.remotePath(), prefix + file, bytes);
    }
    size_t hubRequests() const { return hub.requests().size(); }

    TestHub hub;
    // Declared after hub, so the hub exists before its base URL is read.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir temp;
    ScopedEnv home{"HOME", (temp / "home").string()};
    fs::path models = temp / "Models";
    fs::path repo = models / "styletts2";
    test::FakeStyleTTS2Chain chain;
};

// ---- Downloader

TEST_F(StyleTTS2Fixture, DefaultModelsComeFromTheCacheOrOneHubDownload) {
    placeDefaults();
    // Everything is cached, so the call returns the repo folder without any hub traffic.
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(models), repo);
    EXPECT_EQ(hubRequests(), 0u);

    // Removing one required model and publishing them all forces a download that restores it.
    fs::remove_all(repo / "decoder_pre_fp16.mlmodelc");
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) publish(name);
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(models), repo);
    EXPECT_TRUE(fs::exists(repo / "decoder_pre_fp16.mlmodelc" / "model.json"));
    EXPECT_GT(hubRequests(), 0u);
}

TEST_F(StyleTTS2Fixture, BucketDownloadsAndTheirFailures) {
    std::string text;
    // ensureBucket takes a bucket size; 100 is not one, so it is refused even though it is below
    // the 256 maximum.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { StyleTTS2ResourceDownloader::ensureBucket(100, repo); }, &text),
              StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(text, "No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256).");

    // Bucket 64 needs both its BERT and its sampler bundles; with both on disk, no request is
    // made.
    placeBundle("bert_fp16_t64.mlmodelc");
    placeBundle("fused_diffusion_sampler_fp16_t64.mlmodelc");
    StyleTTS2ResourceDownloader::ensureBucket(64, repo);
    EXPECT_EQ(hubRequests(), 0u);

    // Nothing published for bucket 128: the hub's error comes back inside downloadFailed.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { StyleTTS2ResourceDownloader::ensureBucket(128, repo); }, &text),
              StyleTTS2Error::Kind::downloadFailed);
    // The message starts with a fixed prefix that names the bucket, and the hub's own detail
    // follows the dash.
    EXPECT_EQ(text.rfind("StyleTTS2 download failed: bucket T=128 \u2014 ", 0), 0u) << text;
}

TEST_F(StyleTTS2Fixture, LexiconAndG2PFilesLandWhereTheyAreLookedFor) {
    const std::string kokoroRepo = Repo::kokoroAne.remotePath();
    hub.addFile(kokoroRepo, "us_lexicon_cache.json", "{\"lower\":{}}");
    // ensureLexiconCache takes no folder: the lexicon always lands under
    // HOME/.cache/vocalith/Models/kokoro.
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    EXPECT_EQ(lexiconFolder, temp / "home" / ".cache" / "vocalith" / "Models" / "kokoro");
    EXPECT_TRUE(fs::exists(lexiconFolder / "us_lexicon_cache.json"));
    // Requests are cleared so the second call shows the file is reused from disk.
    hub.clearRequests();
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(), lexiconFolder);
    EXPECT_EQ(hubRequests(), 0u);

    // G2P files in a custom folder: the folder handed back is the one that holds them.
    for (const auto& name : ModelNames::G2P::requiredModels()) writeFile(models / "kokoro" / name / "x", "x");
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureG2PAssets(models), models / "kokoro");
    EXPECT_EQ(hubRequests(), 0u);

    const std::string g2pRepo = Repo::kokoro.remotePath();
    // The kokoro repository's listing answers 500, so finding G2P files for a folder that lacks
    // them fails.
    hub.addFault(TestHub::listingPath(g2pRepo, "main"), TestHub::Fault::statusCode(500), 10);
    std::string text;
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { StyleTTS2ResourceDownloader::ensureG2PAssets(temp / "elsewhere"); }, &text),
              StyleTTS2Error::Kind::downloadFailed);
    EXPECT_EQ(text.rfind("StyleTTS2 download failed: kokoro G2P assets: ", 0), 0u) << text;
}

TEST_F(StyleTTS2Fixture, AMisbehavingHubNeverLeavesALexiconBehind) {
    const std::string kokoroRepo = Repo::kokoroAne.remotePath();
    const std::string content = "{\"lower\": {\"hello\": [\"h\"]}}";
    hub.addFile(kokoroRepo, "us_lexicon_cache.json", content);
    const fs::path file = temp / "home" / ".cache" / "vocalith" / "Models" / "kokoro" / "us_lexicon_cache.json";
    const std::string path = TestHub::resolvePath(kokoroRepo, "main", "us_lexicon_cache.json");
    struct Case {
        const char* name;
        TestHub::Fault fault;
    };
    // Each fault answers the lexicon request in turn: an HTML page with status 200, a 404, a 429,
    // a truncated body or a body that never ends. Every one must end in downloadFailed with no
    // file left at the path.
    for (const Case& c : {Case{"error page with 200", TestHub::Fault::htmlPage(200)},
                          Case{"not found", TestHub::Fault::statusCode(404)},
                          Case{"rate limited", TestHub::Fault::rateLimited(429, "0")},
                          Case{"truncated", TestHub::Fault::truncate(5)},
                          Case{"endless", TestHub::Fault::endlessBody()}}) {
        hub.addFault(path, c.fault);
        std::string text;
        EXPECT_EQ(test::styleTTS2ErrorKind([&] { StyleTTS2ResourceDownloader::ensureLexiconCache(); }, &text),
                  StyleTTS2Error::Kind::downloadFailed) << c.name;
        EXPECT_EQ(text.rfind("StyleTTS2 download failed: us_lexicon_cache.json: ", 0), 0u) << c.name << ": " << text;
        EXPECT_FALSE(fs::exists(file)) << c.name;
    }
    // After the faulted requests a plain call succeeds, and the file holds exactly the published
    // content.
    StyleTTS2ResourceDownloader::ensureLexiconCache();
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

// ---- Model store

TEST_F(StyleTTS2Fixture, StoreLoadsTheDefaultsWithTheirComputeUnits) {
    placeDefaults();
    StyleTTS2ModelStore cpu(models, ml::ComputeUnits::cpuOnly, chain.loader());
    cpu.loadIfNeeded();
    // With cpuOnly requested, every model is loaded cpuOnly.
    for (const auto& [name, units] : chain.record->units) EXPECT_EQ(units, ml::ComputeUnits::cpuOnly) << name;

    test::FakeStyleTTS2Chain other;
    StyleTTS2ModelStore gpu(models, ml::ComputeUnits::cpuAndGPU, other.loader());
    // With cpuAndGPU requested, 8 default models load, text encoder first. Units are chosen per
    // model: text encoder and upsample decoder cpuOnly, BERT all, reference encoder cpuAndGPU,
    // decoder_pre cpuAndNeuralEngine.
    gpu.loadIfNeeded();
    EXPECT_EQ(other.record->loads.size(), 8u);
    EXPECT_EQ(other.record->loads.front(), "text_encoder_fp16.mlmodelc");
    EXPECT_EQ(other.record->units["text_encoder_fp16.mlmodelc"], ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(other.record->units["bert_fp16.mlmodelc"], ml::ComputeUnits::all);
    EXPECT_EQ(other.record->units["ref_encoder_fp16.mlmodelc"], ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(other.record->units["decoder_pre_fp16.mlmodelc"], ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(other.record->units["decoder_upsample_fp16.mlmodelc"], ml::ComputeUnits::cpuOnly);
    gpu.loadIfNeeded();
    EXPECT_EQ(other.record->loads.size(), 8u);  // loaded once

    // After unload() the accessors throw notInitialized, while repoDir() is unchanged.
    gpu.unload();
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { gpu.textEncoder(); }), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(gpu.repoDir(), repo);
}

TEST_F(StyleTTS2Fixture, APartlyLoadedStoreIsNotTakenForALoadedOne) {
    placeDefaults();
    // A shared flag, so the test can turn the failure off after the lambda has been copied into
    // the store.
    auto failing = std::make_shared<bool>(true);
    const auto inner = chain.loader();
    StyleTTS2ModelStore store(models, ml::ComputeUnits::all,
                              [failing, inner](const fs::path& path, const ml::ModelConfiguration& configuration) {
                                  if (*failing && path.filename() == "fused_f0n_har_source.mlmodelc")
                                      throw std::runtime_error("bad weights");
                                  return inner(path, configuration);
                              });
    std::string text;
    // The loader's exception becomes corruptedModel, naming the model folder and the exception
    // text.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { store.loadIfNeeded(); }, &text), StyleTTS2Error::Kind::corruptedModel);
    EXPECT_EQ(text, "StyleTTS2 model appears corrupted: fused_f0n_har_source.mlmodelc (bad weights)");
    // Five models loaded before the failing one, which is not recorded because the wrapper throws
    // before calling inner.
    EXPECT_EQ(chain.record->loads.size(), 5u);
    EXPECT_FALSE(store.isLoaded());
    // A model loaded before the failure (the duration predictor) is usable, while one after it
    // (decoder_pre) throws notInitialized; isLoaded() stays false.
    EXPECT_NO_THROW(store.durationPredictor());
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { store.decoderPre(); }), StyleTTS2Error::Kind::notInitialized);

    // The next load completes the store instead of returning at once, and loads only what was missing.
    *failing = false;
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    // The 5 earlier loads plus the 3 that were missing give 8.
    EXPECT_EQ(chain.record->loads.size(), 8u);

    // A file gone after the download check is named.
    fs::remove_all(repo / "bert_fp16.mlmodelc");
    ModelHub::setOfflineMode(true);
    StyleTTS2ModelStore offline(models, ml::ComputeUnits::all, chain.loader());
    // Offline with BERT removed, a fresh store fails with downloadFailed instead of attempting the
    // load.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { offline.loadIfNeeded(); }), StyleTTS2Error::Kind::downloadFailed);
}

TEST_F(StyleTTS2Fixture, TokenBucketsLoadOnDemand) {
    placeDefaults();
    // Only bucket 64 is published on the hub.
    for (const auto& name : ModelNames::StyleTTS2::bucketModels(64)) publish(name);
    StyleTTS2ModelStore store(models, ml::ComputeUnits::cpuAndGPU, chain.loader());
    // Before loadIfNeeded(), even a bucket lookup throws notInitialized.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { store.bertModel(58); }), StyleTTS2Error::Kind::notInitialized);
    store.loadIfNeeded();
    const size_t defaults = chain.record->loads.size();

    // 57 tokens fit the default BERT, so no hub request is made.
    EXPECT_EQ(store.bertModel(57), store.bert());
    EXPECT_EQ(hubRequests(), 0u);
    // 58 tokens need bucket 64: both the t64 BERT and sampler are downloaded, but only BERT is
    // loaded, with units all despite the cpuAndGPU request.
    const auto bucket = store.bertModel(58);
    EXPECT_NE(bucket, store.bert());
    EXPECT_TRUE(fs::exists(repo / "fused_diffusion_sampler_fp16_t64.mlmodelc" / "model.json"));
    EXPECT_EQ(chain.record->loads.back(), "bert_fp16_t64.mlmodelc");
    EXPECT_EQ(chain.record->units["bert_fp16_t64.mlmodelc"], ml::ComputeUnits::all);
    // 60 tokens reuse bucket 64, so the bucket costs one load in total.
    EXPECT_EQ(store.bertModel(60), bucket);
    EXPECT_EQ(chain.record->loads.size(), defaults + 1);

    std::string text;
    // 300 tokens exceed the largest bucket, 256.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { store.samplerModel(300); }, &text), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(text, "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).");
    // resolveBucket rounds a token count up to a bucket: 64 stays 64, 65 becomes 128, and 256
    // stays 256.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(64), 64);
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(65), 128);
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(256), 256);
}

}  // namespace
}  // namespace vocalith
