/*
 * Tests the prepare stage of OfflineDiarizerManager, which segments and embeds audio and reports
 * progress once per window, and its prepareModels step, which installs model files from a local
 * test hub into a cache folder. Prepare is checked for window counts, progress order, embedding
 * content, the passing on of failures and cancellation, and empty or silent input. Model
 * preparation is checked for repairing one corrupt file alone, making no requests once installed,
 * and keeping the cache when offline or cancelled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Support/Diarizer/TinyDiarizerModels.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::CaptureFd;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;

// Records every progress report under a mutex, so the callback can be invoked from more than one
// thread, and keeps the reports in arrival order.
struct Progress {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> calls;
    OfflineDiarizerManager::ProgressCallback callback() {
        // The lambda captures this, so the Progress must outlive any prepare call using it.
        return [this](int64_t done, int64_t total) {
            std::lock_guard lock(mutex);
            calls.emplace_back(done, total);
        };
    }
};

OfflineDiarizerManager managerWith(const test::TinyDiarizerModels& tiny = {}) {
    OfflineDiarizerManager manager;
    manager.initialize(tiny.make());
    return manager;
}

TEST(OfflineDiarizerPrepareTest, SegmentsAndEmbedsTwoVoicesConcurrently) {
    auto manager = managerWith();
    const auto audio = test::twoVoices(40.0);
    Progress progress;
    const auto prepared = manager.prepare(std::make_shared<ArrayAudioSampleSource>(audio), 1.5, progress.callback());

    // 640,000 samples in 32,000-sample steps: 20 windows, each reported once with the estimate.
    EXPECT_EQ(prepared.segmentationChunkCount(), 20);
    ASSERT_EQ(progress.calls.size(), 20u);
    // Reports must run 1 to 20 in order against a constant total of 20.
    for (std::size_t i = 0; i < progress.calls.size(); ++i) {
        EXPECT_EQ(progress.calls[i], (std::pair<int64_t, int64_t>(static_cast<int64_t>(i) + 1, 20)));
    }
    EXPECT_EQ(prepared.audioLoadingSeconds, 1.5);
    // Embedding extraction is part of the prepare wall time, so it can never exceed it.
    EXPECT_GE(prepared.prepareWallSeconds, prepared.embeddingExtractionSeconds);
    ASSERT_GT(prepared.embeddingCount(), 0);
    EXPECT_EQ(prepared.embeddingCount(), static_cast<int64_t>(prepared.timedEmbeddings.size()));

    // Both voices are found, and their embeddings point in clearly different directions.
    std::set<int64_t> speakers;
    for (const auto& embedding : prepared.timedEmbeddings) {
        speakers.insert(embedding.speakerIndex);
        ASSERT_EQ(embedding.rho128.size(), 128u);
        const float direction = embedding.embedding256[0];
        // The test expects slot 0 embeddings to start below zero and slot 1 embeddings above 2, so
        // each slot holds one voice.
        EXPECT_TRUE(embedding.speakerIndex == 0 ? direction < 0.0f : direction > 2.0f)
            << "chunk " << embedding.chunkIndex << " speaker " << embedding.speakerIndex << ": " << direction;
    }
    EXPECT_EQ(speakers, (std::set<int64_t>{0, 1}));

    // The array entry gives the same result, with no loading time.
    const auto again = manager.prepare(audio);
    EXPECT_EQ(again.audioLoadingSeconds, 0);
    ASSERT_EQ(again.timedEmbeddings.size(), prepared.timedEmbeddings.size());
    for (std::size_t i = 0; i < again.timedEmbeddings.size(); ++i) {
        // rho values must match exactly between the source entry and the array entry.
        EXPECT_EQ(again.timedEmbeddings[i].rho128, prepared.timedEmbeddings[i].rho128);
    }
    EXPECT_EQ(again.segmentation.speakerWeights, prepared.segmentation.speakerWeights);
}

TEST(OfflineDiarizerPrepareTest, AFailureOrCancellationOnEitherSideReachesTheCaller) {
    const auto audio = test::twoVoices(30.0);
    struct Case {
        std::string label;
        test::TinyDiarizerModels tiny;
        std::string message;
    };
    test::TinyDiarizerModels segmentationFails, embeddingFails;
    segmentationFails.segmentationFailure = "segmentation model broke";
    embeddingFails.embeddingFailure = "embedding model broke";
    // Each broken model's message must reach the caller unchanged as a runtime_error.
    for (const auto& c : std::vector<Case>{{"segmentation", segmentationFails, "segmentation model broke"},
                                           {"embedding", embeddingFails, "embedding model broke"}}) {
        SCOPED_TRACE(c.label);
        auto manager = managerWith(c.tiny);
        try {
            manager.prepare(audio);
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message.c_str());
        }
    }

    auto manager = managerWith();
    std::stop_source stop;
    Progress progress;
    auto callback = [&](int64_t done, int64_t total) {
        progress.callback()(done, total);
        // Stop is requested from inside the second progress report.
        if (done == 2) stop.request_stop();
    };
    // 300 s at 16 kHz makes 150 windows of 32,000 samples, so fewer than 150 reports shows that
    // the run stopped early.
    EXPECT_THROW(manager.prepare(std::make_shared<ArrayAudioSampleSource>(test::twoVoices(300.0)), 0, callback,
                                 stop.get_token()),
                 CancellationError);
    EXPECT_LT(progress.calls.size(), 150u);

    // An empty source: no speech, no progress.
    Progress none;
    try {
        // An empty vector raises noSpeechDetected before any progress is reported.
        manager.prepare(std::vector<float>{}, none.callback());
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    EXPECT_TRUE(none.calls.empty());
}

TEST(OfflineDiarizerPrepareTest, SilenceGivesNoEmbeddingsAndAShortSourceOneWindow) {
    auto manager = managerWith();
    Progress progress;
    // 20,000 samples, fewer than one 32,000-sample step, still make one window reported as (1,1).
    // The silence yields no embeddings.
    const auto silent = manager.prepare(std::vector<float>(20000, 0.0f), progress.callback());
    EXPECT_EQ(silent.embeddingCount(), 0);
    EXPECT_EQ(progress.calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}}));
}

class OfflineDiarizerModelPreparationTest : public testing::Test {
protected:
    // Offline mode is a global switch, so it is reset on both sides of each test so that no test
    // leaves the next one offline.
    void SetUp() override { ModelHub::setOfflineMode(false); }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    void publish() {
        // Publishes model.json and model.pt for each of the four bundles, plus the PLDA
        // parameters, at the diarizer repo's revision.
        for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
            for (const char* file : {"model.json", "model.pt"}) {
                hub.addFile(repo, std::string(name) + ".mlmodelc/" + file, quillet::test::tinyBundleFiles().at(file), {},
                            revision);
            }
        }
        hub.addFile(repo, "plda-parameters.json", quillet::test::pldaParametersJson(), {}, revision);
    }

    TestHub hub;
    // Points the registry at the test hub and unsets HF_TOKEN for the fixture's lifetime.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir temp;
    fs::path root = temp / "Models";
    fs::path folder = root / "speaker-diarization";
    const std::string repo = Repo::diarizer.remotePath();
    const std::string revision = Repo::diarizer.revision();
};

TEST_F(OfflineDiarizerModelPreparationTest, ABadFileIsFetchedAgainAlone) {
    publish();
    OfflineDiarizerManager manager;
    manager.prepareModels(root);
    ASSERT_TRUE(manager.models());

    // Installed models: nothing is touched.
    hub.clearRequests();
    manager.prepareModels(root);
    // Once the models are installed, a second prepareModels makes no hub request.
    EXPECT_TRUE(hub.requests().empty());

    // A PLDA file gone bad on disk is replaced by the hub's copy; nothing else is fetched.
    quillet::test::writeFile(folder / "plda-parameters.json", "{not json");
    OfflineDiarizerManager fresh;
    fresh.prepareModels(root);
    ASSERT_TRUE(fresh.models());
    // The repaired PLDA file yields a 128-value psi and matches the hub's copy exactly.
    EXPECT_EQ(fresh.models()->pldaPsi.size(), 128u);
    EXPECT_EQ(quillet::test::readFile(folder / "plda-parameters.json"), quillet::test::pldaParametersJson());
    std::size_t fetched = 0;
    // Downloads are counted by their /resolve/ path segment, and only the PLDA file may be
    // fetched.
    for (const auto& request : hub.requests()) fetched += request.path.find("/resolve/") != std::string::npos;
    EXPECT_EQ(fetched, 1u);
}

TEST_F(OfflineDiarizerModelPreparationTest, FailuresTheFilesDoNotExplainKeepTheCache) {
    publish();
    OfflineDiarizerManager loaded;
    loaded.prepareModels(root);
    quillet::test::writeFile(folder / "plda-parameters.json", "{not json");
    const auto marker = folder / "Embedding.mlmodelc" / "model.json";
    ASSERT_TRUE(fs::exists(marker));

    // Offline: the first failure is thrown and nothing is deleted.
    ModelHub::setOfflineMode(true);
    OfflineDiarizerManager offline;
    EXPECT_ANY_THROW(offline.prepareModels(root));
    EXPECT_FALSE(offline.models());
    EXPECT_TRUE(fs::exists(marker));
    ModelHub::setOfflineMode(false);

    // Cancelled: the same.
    fs::remove_all(folder / "Segmentation.mlmodelc");
    std::stop_source stop;
    stop.request_stop();
    OfflineDiarizerManager cancelled;
    EXPECT_THROW(cancelled.prepareModels(root, std::nullopt, false, stop.get_token()), CancellationError);
    EXPECT_TRUE(fs::exists(marker));

    // A forced reload removes the folder before loading and ends with good files.
    OfflineDiarizerManager forced;
    // Forcing the reload clears the folder and fetches everything again, so the removed
    // segmentation bundle returns, and the models load despite the corrupt PLDA file left earlier.
    forced.prepareModels(root, std::nullopt, true);
    EXPECT_TRUE(forced.models());
    EXPECT_TRUE(fs::exists(folder / "Segmentation.mlmodelc" / "model.json"));
}

}  // namespace
}  // namespace vocalith
