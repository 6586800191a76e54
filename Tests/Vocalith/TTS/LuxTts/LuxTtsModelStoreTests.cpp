/*
 * Tests how LuxTTS models are fetched, loaded and cached: compute units per variant, per-bucket
 * vocoder caching, completion of a partial load, errors from missing or broken cache files,
 * downloads from a local test hub, and a vocoder request that runs while a full load is under way.
 * The fakes' loader records each load's bundle file and compute units, and tests count these
 * records to see what was loaded or reused. Download tests point REGISTRY_URL at a TestHub, clear
 * HF_TOKEN and switch the client's offline mode off.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "LuxTtsFakeModels.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsManager.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

using namespace vocalith;
using luxtts_test::FakeModels;
using quillet::test::TempDir;
namespace ml = platform::ml;

namespace {

// The variant's six files on the test hub, the models as tiny real bundles.
void serveVariant(quillet::test::TestHub& hub) {
    // Each of the four model bundles is served with the tiny bundle's files. tokens.txt maps the
    // pad token "_" to id 0.
    for (const char* model : {"gpu/TextEncoder.mlmodelc/", "gpu/FmDecoder.mlmodelc/",
                              "vocoder/Vocoder282.mlmodelc/", "vocoder/Vocoder555.mlmodelc/"})
        for (const auto& [file, bytes] : quillet::test::tinyBundleFiles())
            hub.addFile(Repo::luxtts.remotePath(), std::string(model) + file, bytes);
    hub.addFile(Repo::luxtts.remotePath(), "tokens.txt", "_\t0\na\t1\n");
    hub.addFile(Repo::luxtts.remotePath(), "config.json", "{\"sample_rate\": 48000}");
}

LuxTtsError::Kind failureKind(const std::function<void()>& action) {
    try {
        action();
    } catch (const LuxTtsError& error) {
        return error.kind();
    }
    // ADD_FAILURE marks the test failed even if the placeholder kind returned next happens to
    // equal the expected kind.
    ADD_FAILURE() << "no LuxTtsError";
    return LuxTtsError::Kind::downloadFailed;
}

}  // namespace

TEST(LuxTtsModelStoreTest, VariantsPickComputeUnits) {
    struct Case {
        std::string variant;
        std::optional<ml::ComputeUnits> override;
        ml::ComputeUnits main, vocoder;
    };
    // The "ane" variant puts the encoder and decoder on the Neural Engine but leaves the vocoders
    // on the GPU. An override applies to all four models. An unknown variant gets the same units
    // as "gpu".
    const std::vector<Case> cases = {
        {"gpu", std::nullopt, ml::ComputeUnits::cpuAndGPU, ml::ComputeUnits::cpuAndGPU},
        {"ane", std::nullopt, ml::ComputeUnits::cpuAndNeuralEngine, ml::ComputeUnits::cpuAndGPU},
        {"ane", ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly},
        {"other", std::nullopt, ml::ComputeUnits::cpuAndGPU, ml::ComputeUnits::cpuAndGPU},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeModels fakes;
        FakeModels::writeCache(dir / "luxtts", c.variant);
        LuxTtsModelStore store(dir.path(), c.variant, c.override, fakes.loader());
        // loadIfNeeded loads the encoder, then the decoder. The two vocoders are loaded only on
        // demand, after them.
        store.loadIfNeeded();
        store.vocoder(282);
        store.vocoder(555);
        ASSERT_EQ(fakes.loads.size(), 4u) << c.variant;
        EXPECT_EQ(fakes.loads[0].file, c.variant + "/TextEncoder.mlmodelc");
        EXPECT_EQ(fakes.loads[1].file, c.variant + "/FmDecoder.mlmodelc");
        EXPECT_EQ(fakes.loads[0].computeUnits, c.main) << c.variant;
        EXPECT_EQ(fakes.loads[1].computeUnits, c.main) << c.variant;
        EXPECT_EQ(fakes.loads[2].computeUnits, c.vocoder) << c.variant;
        EXPECT_EQ(fakes.loads[3].computeUnits, c.vocoder) << c.variant;
        EXPECT_EQ(store.tokenizer()->padId(), 0);
        EXPECT_EQ(store.repoDirectory(), dir / "luxtts");
    }
}

TEST(LuxTtsModelStoreTest, VocodersAreCachedPerBucket) {
    TempDir dir;
    FakeModels fakes;
    FakeModels::writeCache(dir / "luxtts");
    LuxTtsModelStore store(dir.path(), "gpu", std::nullopt, fakes.loader());
    // Before any load, model getters throw notInitialized.
    EXPECT_EQ(failureKind([&] { store.vocoder(282); }), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(failureKind([&] { store.textEncoder(); }), LuxTtsError::Kind::notInitialized);
    store.loadIfNeeded();
    const auto small = store.vocoder(282);
    // A repeated bucket returns the cached model without a new load.
    EXPECT_EQ(store.vocoder(282), small);
    const auto large = store.vocoder(555);
    // Bucket 300 loads the 555 bundle again, since it is cached under its own key.
    const auto odd = store.vocoder(300);
    EXPECT_NE(odd, large);  // cached under its own key, loaded from the large file
    ASSERT_EQ(fakes.loads.size(), 5u);
    EXPECT_EQ(fakes.loads[2].file, "vocoder/Vocoder282.mlmodelc");
    EXPECT_EQ(fakes.loads[3].file, "vocoder/Vocoder555.mlmodelc");
    EXPECT_EQ(fakes.loads[4].file, "vocoder/Vocoder555.mlmodelc");

    // unload drops the encoder and the tokenizer, but the repo folder stays known.
    store.unload();
    EXPECT_EQ(failureKind([&] { store.textEncoder(); }), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(failureKind([&] { store.tokenizer(); }), LuxTtsError::Kind::notInitialized);
    // The folder stays known: a vocoder loads again without a new loadIfNeeded.
    store.vocoder(282);
    EXPECT_EQ(fakes.loads.size(), 6u);
    store.loadIfNeeded();
    // loadIfNeeded reloads the encoder and the decoder: two more loads.
    EXPECT_EQ(fakes.loads.size(), 8u);
}

// A load that failed part-way is completed by the next loadIfNeeded instead of counting as loaded.
TEST(LuxTtsModelStoreTest, APartialLoadIsCompletedLater) {
    TempDir dir;
    FakeModels fakes;
    FakeModels::writeCache(dir / "luxtts");
    fakes.failOnce = "gpu/FmDecoder.mlmodelc";
    LuxTtsModelStore store(dir.path(), "gpu", std::nullopt, fakes.loader());
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.description(), "LuxTTS model gpu/FmDecoder.mlmodelc failed to load: bad bundle");
    }
    // The encoder that loaded before the failure stays loaded, while the decoder is still missing.
    EXPECT_NO_THROW(store.textEncoder());
    EXPECT_EQ(failureKind([&] { store.fmDecoder(); }), LuxTtsError::Kind::notInitialized);
    store.loadIfNeeded();
    EXPECT_NO_THROW(store.fmDecoder());
    EXPECT_NO_THROW(store.tokenizer());
    ASSERT_EQ(fakes.loads.size(), 3u);  // the encoder was not loaded twice
    EXPECT_EQ(fakes.loads[2].file, "gpu/FmDecoder.mlmodelc");
    store.loadIfNeeded();
    // A complete store makes loadIfNeeded do no loading at all.
    EXPECT_EQ(fakes.loads.size(), 3u);
}

TEST(LuxTtsModelStoreTest, MissingAndBrokenFiles) {
    TempDir dir;
    FakeModels fakes;
    FakeModels::writeCache(dir / "luxtts");
    // Two faults are set up: one vocoder bundle removed and a tokens.txt with no "_" row.
    std::filesystem::remove_all(dir / "luxtts" / "vocoder" / "Vocoder555.mlmodelc");
    quillet::test::writeFile(dir / "luxtts" / "tokens.txt", "a\t1\r\n");
    LuxTtsModelStore store(dir.path(), "gpu", std::nullopt, fakes.loader());
    // The cache is incomplete and the hub is unreachable.
    HFClient::setOfflineMode(true);
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::downloadFailed);
        EXPECT_EQ(error.description().rfind("LuxTTS model download failed: ", 0), 0u);
    }
    HFClient::setOfflineMode(false);
    // An empty bundle folder is enough to get past the file check here. Loading then stops at the
    // tokenizer's pad-token check.
    std::filesystem::create_directories(dir / "luxtts" / "vocoder" / "Vocoder555.mlmodelc");
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.description(), "LuxTTS tokenizer failure: tokens.txt has no pad token '_'");
    }
}

// A missing file brings the variant from the hub into the cache root's "luxtts" folder.
TEST(LuxTtsModelStoreTest, DownloadsAMissingFile) {
    quillet::test::TestHub hub;
    const quillet::test::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    const quillet::test::ScopedEnv token("HF_TOKEN", std::nullopt);
    HFClient::setOfflineMode(false);
    serveVariant(hub);
    TempDir dir;
    FakeModels::writeCache(dir / "luxtts");
    // Only config.json is missing. The hub supplies it with its served content.
    std::filesystem::remove(dir / "luxtts" / "config.json");
    const auto folder = LuxTtsResourceDownloader::ensureModels(dir.path(), "gpu");
    EXPECT_EQ(folder, dir / "luxtts");
    EXPECT_EQ(quillet::test::readFile(folder / "config.json"), "{\"sample_rate\": 48000}");
    // Complete now: a second call makes no request.
    const size_t requests = hub.requests().size();
    LuxTtsResourceDownloader::ensureModels(dir.path(), "gpu");
    // The request count is unchanged, so a complete cache is not checked against the hub.
    EXPECT_EQ(hub.requests().size(), requests);
}

// The public way in: fetch the variant into an empty cache root and load its models.
TEST(LuxTtsModelStoreTest, DownloadAndCreateMakesAReadyManager) {
    quillet::test::TestHub hub;
    const quillet::test::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    const quillet::test::ScopedEnv token("HF_TOKEN", std::nullopt);
    HFClient::setOfflineMode(false);
    serveVariant(hub);
    TempDir dir;
    const auto manager = LuxTtsManager::downloadAndCreate(dir.path(), "gpu", std::nullopt);
    EXPECT_TRUE(manager->isAvailable());
    // An empty cache root was fully fetched, down to a vocoder bundle's model.json.
    EXPECT_TRUE(std::filesystem::exists(dir / "luxtts" / "vocoder" / "Vocoder555.mlmodelc" / "model.json"));
    // The fault on config.json makes the download into a second, fresh root fail with
    // downloadFailed.
    hub.addFault(quillet::test::TestHub::resolvePath(Repo::luxtts.remotePath(), "main", "config.json"),
                 quillet::test::HubFault::statusCode(404), 10);
    TempDir other;
    try {
        LuxTtsManager::downloadAndCreate(other.path(), "gpu", std::nullopt);
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::downloadFailed);
    }
}

// loadIfNeeded may spend minutes fetching and loading; a pass asking for a vocoder of a store whose
// folder is known meanwhile must not wait for it.
TEST(LuxTtsModelStoreTest, AVocoderDoesNotWaitForALoad) {
    TempDir dir;
    FakeModels fakes;
    FakeModels::writeCache(dir / "luxtts");
    const auto inner = fakes.loader();
    std::mutex loaderLock;
    std::atomic<bool> hold = false;
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    LuxTtsModelStore store(dir.path(), "gpu", std::nullopt,
                           [&](const std::filesystem::path& bundle, const ml::ModelConfiguration& config) {
                               // exchange(false) lets only the first load after hold is set block.
                               // entered tells the test that the load thread is inside the loader.
                               if (hold.exchange(false)) {
                                   entered.set_value();
                                   released.wait();
                               }
                               // loaderLock is taken only after the wait, so the vocoder load can
                               // go through inner while the blocked load sits outside the lock.
                               const std::lock_guard guard(loaderLock);
                               return inner(bundle, config);
                           });
    store.loadIfNeeded();
    // After unload the folder is still known, so vocoder() can load without the pending
    // loadIfNeeded.
    store.unload();
    hold = true;
    std::thread loading([&] { store.loadIfNeeded(); });
    entered.get_future().wait();
    auto vocoder = std::async(std::launch::async, [&] { return store.vocoder(282); });
    // The vocoder has to finish while the other load is still held. Only then is the load released
    // and joined.
    EXPECT_EQ(vocoder.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    release.set_value();
    loading.join();
    EXPECT_NE(vocoder.get(), nullptr);
}
