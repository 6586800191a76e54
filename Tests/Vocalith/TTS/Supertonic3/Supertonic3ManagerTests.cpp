/*
 * Tests Supertonic3Manager over the scripted models from Supertonic3Fakes: lifecycle and input
 * errors, chunking with silence between chunks, cutting long Korean chunks, concurrent synthesis
 * during reloads, and downloads from a local hub. The manager fixture writes a repository for the
 * chosen estimator variant and builds the manager on the fakes' loader with the fixed noise
 * source, so audio lengths follow from the fake duration of one second per chunk. Hub tests
 * instead serve a repository and let the manager or store fetch it, counting hub requests to show
 * each file is fetched once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "Supertonic3Fakes.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"

namespace vocalith {
namespace {

using namespace supertonic3test;
using quillet::test::TestHub;
using Q = Supertonic3Quantization::Kind;
using VE = Supertonic3VectorEstimator;
using Kind = Supertonic3Error::Kind;

class Supertonic3ManagerTest : public FakeModelFixture {
protected:
    // Writes the files the variant needs before building the manager; defaults to the fp16 dynamic
    // estimator.
    Supertonic3Manager manager(VE variant = VE::fp16Dynamic()) {
        writeRepository(temp.path(), variant.downloadVariant());
        // fixedNoise gives every call the same latent noise.
        return Supertonic3Manager(temp.path(), ml::ComputeUnits::all, variant, fakes.loader(), fixedNoise());
    }
};

TEST_F(Supertonic3ManagerTest, LifecycleAndErrors) {
    auto m = manager();
    EXPECT_FALSE(m.isAvailable());
    // Synthesis before initialize is refused.
    EXPECT_EQ(failure([&] { m.synthesize("Hi", "en", style()); }).first, Kind::notInitialized);
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    // Loader calls after the first initialize; a second initialize must add none.
    const size_t loads = fakes.loads.size();
    m.initialize();
    EXPECT_EQ(fakes.loads.size(), loads);

    // Whitespace-only text counts as empty.
    EXPECT_EQ(failure([&] { m.synthesize(" \n ", "en", style()); }).first, Kind::emptyText);
    EXPECT_EQ(failure([&] { m.synthesize("Hi", "zh", style()); }).first, Kind::unsupportedLanguage);
    // A NaN for the last argument is refused as inferenceFailed.
    EXPECT_EQ(failure([&] { m.synthesize("Hi", "en", style(), 1, 1.0f, NAN); }).first, Kind::inferenceFailed);
    // All three refusals happen before the duration predictor is called.
    EXPECT_TRUE(fakes.durationInputs.empty());

    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
    EXPECT_EQ(failure([&] { m.synthesize("Hi", "en", style()); }).first, Kind::notInitialized);
    // A second cleanup on an unloaded manager must not throw.
    m.cleanup();

    // A broken code-point table leaves the manager unloaded; a later initialize tries again.
    quillet::test::writeFile(temp / "supertonic-3" / "unicode_indexer.json", "[1, \"two\"]");
    // A string inside the code-point array makes the table unreadable.
    auto [kind, text] = failure([&] { m.initialize(); });
    EXPECT_EQ(kind, Kind::unicodeIndexerLoadFailed);
    EXPECT_FALSE(m.isAvailable());
    quillet::test::writeFile(temp / "supertonic-3" / "unicode_indexer.json", "[0, 1, 2]");
    // With the table fixed, initialize tries again and succeeds.
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    // Every letter of this text is missing from the table now.
    EXPECT_EQ(failure([&] { m.synthesize("Hi", "en", style()); }).first, Kind::unsupportedCharacter);
}

TEST_F(Supertonic3ManagerTest, ChunksJoinWithSilence) {
    auto m = manager();
    m.initialize();
    const std::string sentence = std::string(29, 'a') + ".";  // 30 characters
    const std::string text = sentence + " " + sentence;        // 61: one chunk at 70, two at 57

    const auto one = m.synthesize(sentence, "en", style(), 1, 1.0f, 0.05f);
    // One chunk of one fake second gives 44100 samples, the rate the later numbers use.
    EXPECT_EQ(one.samples.size(), 44100u);
    EXPECT_FLOAT_EQ(one.duration, 1.0f);

    fakes.durationInputs.clear();
    m.synthesize(text, "en", style(), 1, 1.0f, 0.05f);
    // 61 characters fit one English chunk: one duration call.
    EXPECT_EQ(fakes.durationInputs.size(), 1u);

    for (const char* cjk : {"ja", "ko"}) {
        fakes.durationInputs.clear();
        const auto two = m.synthesize(text, cjk, style(), 1, 1.0f, 0.05f);
        EXPECT_EQ(fakes.durationInputs.size(), 2u);
        // Two one-second chunks with a 0.05 s gap between them: 0.05 x 44100 = 2205 silent
        // samples.
        ASSERT_EQ(two.samples.size(), 44100u + 2205u + 44100u);
        for (size_t i = 44100; i < 44100 + 2205; ++i) ASSERT_EQ(two.samples[i], 0.0f) << i;
        // Audio resumes right after the gap.
        EXPECT_NE(two.samples[44100 + 2205], 0.0f);
        EXPECT_FLOAT_EQ(two.duration, 2.05f);
    }
    // With no gap the chunks abut: 2 x 44100.
    const auto tight = m.synthesize(text, "ja", style(), 1, 1.0f, 0.0f);
    EXPECT_EQ(tight.samples.size(), 88200u);
    EXPECT_FLOAT_EQ(tight.duration, 2.0f);
}

TEST_F(Supertonic3ManagerTest, AKoreanChunkThatOutgrowsTheTextWidthIsCutNotTruncated) {
    auto m = manager();
    m.initialize();
    std::string korean;
    for (int i = 0; i < 57; ++i) korean += "\xEA\xB0\x81";  // 57 characters, 171 jamo
    const auto result = m.synthesize(korean, "ko", style(), 1, 1.0f, 0.0f);
    // The text reaches the models in more than one duration call rather than being cut short.
    ASSERT_GE(fakes.durationInputs.size(), 2u);
    // Every jamo reached the models: the closing tag's last scalar ends every chunk's row.
    size_t jamo = 0;
    for (const auto& in : fakes.durationInputs) {
        const ml::MultiArray ids = in.multiArray("text_ids");
        int64_t last = 0;
        // Rows are 128 ids wide, padded with 0 after the last id.
        for (int64_t i = 0; i < 128; ++i) {
            if (ids.value(i) == 0) break;
            last = i;
            // Counts ids in the jamo block U+1100 to U+11FF.
            if (ids.value(i) >= 0x1100 && ids.value(i) < 0x1200) ++jamo;
        }
        // The last non-zero id of each row has to be '>'.
        EXPECT_EQ(ids.value(last), double('>'));
    }
    EXPECT_EQ(jamo, 171u);
    // Each chunk lasts one fake second and the gap is 0, so the total duration equals the chunk
    // count.
    EXPECT_FLOAT_EQ(result.duration, float(fakes.durationInputs.size()));
}

// Syntheses on several threads while another unloads and reloads: each call ends with its audio or with
// notInitialized, never with anything else.
TEST_F(Supertonic3ManagerTest, SynthesesSurviveCleanupsAndReloads) {
    writeRepository(temp.path(), "ane-int8");
    // The system noise source: a scripted one keeps state that concurrent calls would share.
    Supertonic3Manager m(temp.path(), ml::ComputeUnits::all, VE::aneBucketed(Q::int8), fakes.loader());
    m.initialize();
    std::atomic<int> finished{0}, refused{0};
    std::vector<std::string> unexpected;
    std::mutex unexpectedMutex;
    std::vector<std::thread> threads;
    // Three threads of 8 syntheses each: 24 calls in all.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                try {
                    const auto result = m.synthesize("One. Two!", "ja", style(), 2, 1.0f, 0.05f);
                    // One chunk of one second; any other length counts as unexpected.
                    if (result.samples.size() != 44100u) throw std::runtime_error("wrong length");
                    ++finished;
                } catch (const Supertonic3Error& error) {
                    if (error.kind() != Kind::notInitialized) {
                        std::lock_guard lock(unexpectedMutex);
                        unexpected.push_back(error.description());
                    }
                    ++refused;
                } catch (const std::exception& error) {
                    std::lock_guard lock(unexpectedMutex);
                    unexpected.push_back(error.what());
                }
            }
        });
    // Cleanup and initialize 8 times while syntheses run; a call caught between them may be
    // refused with notInitialized.
    threads.emplace_back([&] {
        for (int i = 0; i < 8; ++i) {
            m.cleanup();
            m.initialize();
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    // Every call either finished or was refused; an unexpected error counts in neither, so it also
    // breaks this sum.
    EXPECT_EQ(finished + refused, 24);
    // The reload thread ends with initialize, so the manager is loaded at the end.
    EXPECT_TRUE(m.isAvailable());
}

class Supertonic3HubTest : public HubFixture {};

TEST_F(Supertonic3HubTest, DownloadAndCreateLoadsRealBundlesUnderTheGivenDirectory) {
    serveRepository(hub, "dyn-int8");
    // Fetches the dyn-int8 set into temp/models and loads it.
    const auto manager = Supertonic3Manager::downloadAndCreate(temp / "models", ml::ComputeUnits::cpuOnly,
                                                               Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::Kind::int8));
    EXPECT_TRUE(manager->isAvailable());
    // A real tiny bundle file was written to disk.
    EXPECT_TRUE(fs::exists(temp / "models" / "supertonic-3" / "TextEncoder.mlmodelc" / "model.pt"));

    // The same set through the store with the platform loader, and a bucket model it cannot find.
    Supertonic3ModelStore store(temp / "models", ml::ComputeUnits::all,
                                Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::Kind::int8));
    hub.clearRequests();
    // Every file is present, so loading makes no hub request.
    store.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    // The text encoder keeps the requested all units.
    EXPECT_EQ(store.textEncoder()->configuration().computeUnits, ml::ComputeUnits::all);
    // The estimator returned for 3 is loaded with cpuAndGPU although the store was given all.
    EXPECT_EQ(store.vectorEstimator(3).model->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);

    // A bundle the platform refuses is a corrupted model.
    quillet::test::writeFile(temp / "models" / "supertonic-3" / "Vocoder.mlmodelc" / "model.pt", "garbage");
    Supertonic3ModelStore broken(temp / "models", ml::ComputeUnits::all,
                                 Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::Kind::int8));
    // A new store, so nothing loaded before can hide the broken file.
    const auto [kind, text] = failure([&] { broken.loadIfNeeded(); });
    EXPECT_EQ(kind, Kind::corruptedModel);
    EXPECT_EQ(text.rfind("Supertonic3 model appears corrupted: Vocoder.mlmodelc (", 0), 0u) << text;
}

// Two first uses at once on an empty cache: both end ready, and the repository is fetched whole.
TEST_F(Supertonic3HubTest, OverlappingFirstInitialisationsFetchTheRepositoryOnce) {
    serveRepository(hub, "dyn-int8");
    FakeModels fakes;
    // temp/models starts empty, so the first initialize has to download.
    Supertonic3Manager m(temp / "models", ml::ComputeUnits::all, VE::dynamic(Q::int8), fakes.loader());
    std::vector<std::string> errors(2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            try {
                m.initialize();
            } catch (const std::exception& error) {
                errors[t] = error.what();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(m.isAvailable());
    const std::string file = TestHub::resolvePath(repo, "main", "TextEncoder.mlmodelc/model.json");
    // One request for the text encoder's model.json: the two initializations shared a single
    // fetch.
    EXPECT_EQ(hub.requestsFor(file).size(), 1u);
}

}  // namespace
}  // namespace vocalith
