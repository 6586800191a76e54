/*
 * Tests for the KokoroAne model store. Each test builds a store with the fixture's makeStore,
 * which plugs in scripted stage models, a fake hub and a clock the test moves. It then drives
 * loadIfNeeded, the model, voice and vocabulary accessors, the G2P front ends or synthesizeV3.
 * Results are checked through the fixture's load counters, the hub's recorded requests and the
 * exact error texts that failureText collects. Several tests run loads on more than one thread,
 * because concurrent callers must share one load and its outcome. Capability overrides change the
 * compute-unit defaults and whether v3 may run, and the fixture's TearDown resets them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KokoroAneStoreFixture.hpp"
#include "Platform/ML/Capabilities.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

namespace vocalith {
namespace {

using namespace kokoroanetest;
using quillet::test::TestHub;
using Variant = KokoroAneVariant;
using Units = platform::ml::ComputeUnits;

// An empty subclass, so the TEST_F cases below get their own suite name while using the fixture's
// setup, helpers and TearDown.
class KokoroStoreTest : public KokoroStoreFixture {};

// A plain TEST runs no fixture TearDown, so the capability override made below is reset by hand
// before the test ends.
TEST(KokoroComputeUnitsTest, PresetsFollowTheRuntime) {
    EXPECT_EQ(KokoroAneComputeUnits::defaults(), KokoroAneComputeUnits::aneTailGpu());
    EXPECT_EQ(KokoroAneComputeUnits::aneTailGpu().noise, Units::cpuAndGPU);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::defaults()),
              KokoroAneComputeUnits::defaults());
    // A runtime whose flexible tail stages need the CPU moves the defaults, and the default
    // preset, from the GPU tail to the CPU tail.
    platform::ml::overrideCapabilities({.flexibleTailStagesNeedCpu = true});
    EXPECT_EQ(KokoroAneComputeUnits::defaults(), KokoroAneComputeUnits::aneTailCpu());
    EXPECT_EQ(KokoroAneComputeUnits::defaults().tail, Units::cpuOnly);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::defaults()),
              KokoroAneComputeUnits::aneTailCpu());
    platform::ml::overrideCapabilities({});
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly()),
              KokoroAneComputeUnits::cpuOnly());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::allAne()).tail,
              Units::cpuAndNeuralEngine);
    // Equality takes the tail field into account: changing only that field makes the units differ
    // from the preset.
    auto units = KokoroAneComputeUnits::aneTailGpu();
    units.tail = Units::cpuOnly;
    EXPECT_NE(units, KokoroAneComputeUnits::aneTailGpu());
}

// Four threads race on the first load. The reload at the end adds exactly 7 more model loads, so
// one load makes 7 loadModel calls. A total of 7 rather than 28 after the race shows the threads
// shared a single load.
TEST_F(KokoroStoreTest, OverlappingFirstCallsShareOneLoad) {
    prepareLegacy(Variant::english());
    const auto store =
        makeStore(Variant::english(), KokoroAneVersion::legacy, KokoroAneComputeUnits::cpuOnly());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { store->loadIfNeeded(); });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(store->isLoaded());
    EXPECT_EQ(modelLoads.load(), 7);
    // The fixture's loadModel records the units passed to the tail stage, so the cpuOnly units
    // must reach that stage's configuration.
    EXPECT_EQ(tailUnits, Units::cpuOnly);
    EXPECT_NO_THROW(store->model(KokoroAneStage::Kind::vocoder));
    EXPECT_NO_THROW(store->voicePack("af_heart"));
    // Every required file was written locally by prepareLegacy, so the load never reaches the hub.
    EXPECT_TRUE(hub.requests().empty());

    // cleanup unloads everything. Each accessor then throws a "not loaded" error naming its own
    // bundle or file.
    store->cleanup();
    EXPECT_FALSE(store->isLoaded());
    EXPECT_EQ(failureText([&] { store->model(KokoroAneStage::Kind::tail); }),
              "KokoroAne model 'KokoroTail_v2.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(failureText([&] { store->vocabulary(); }),
              "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");
    // After cleanup, a new load runs in full again, bringing the count from 7 to 14.
    store->loadIfNeeded();
    EXPECT_EQ(modelLoads.load(), 14);
}

// A store whose default voice failed has no voice to speak with: it must not count as loaded.
TEST_F(KokoroStoreTest, AFailedDefaultVoiceLeavesTheStoreUnloaded) {
    // The default voice is removed from disk, and the hub does not serve it yet, so the first load
    // fails.
    const fs::path folder = prepareLegacy(Variant::spanish());
    fs::remove(folder / "ef_dora.bin");
    const auto store = makeStore(Variant::spanish());
    EXPECT_THAT(failureText([&] { store->loadIfNeeded(); }),
                ::testing::StartsWith("KokoroAne voice 'ef_dora' is not available for the spanish variant."));
    EXPECT_FALSE(store->isLoaded());

    // The failure is not remembered: once the hub serves the voice, the next loadIfNeeded tries
    // again and succeeds.
    hub.addFile(kokoroRepo, "ANE/ef_dora.bin", voiceBytes(0.2f));
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
}

// A caller arriving while the first load fetches its default voice shares that load's outcome; it must
// not take the models committed just before the voice as a loaded store.
TEST_F(KokoroStoreTest, ACallerDuringTheDefaultVoiceWaitsForItsOutcome) {
    const fs::path folder = prepareLegacy(Variant::spanish());
    fs::remove(folder / "ef_dora.bin");
    // entered flips when the first load's voice request reaches the hub. Waiting for it puts the
    // second call inside that fetch.
    std::atomic<bool> entered{false};
    hub.setRoute(TestHub::resolvePath(kokoroRepo, "main", "ANE/ef_dora.bin"),
                 [&](const TestHub::RecordedRequest&) {
                     entered = true;
                     // The 300 ms delay keeps the first load in flight while the second caller
                     // arrives. The 404 that follows makes that load fail.
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     TestHub::RawResponse response;
                     response.status = 404;
                     return response;
                 });
    const auto store = makeStore(Variant::spanish());
    std::string first;
    std::thread loader([&] { first = failureText([&] { store->loadIfNeeded(); }); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This call must block on the load in flight and rethrow its error, not start its own load or
    // report success.
    const std::string second = failureText([&] { store->loadIfNeeded(); });
    loader.join();
    EXPECT_THAT(first, ::testing::StartsWith("KokoroAne voice 'ef_dora' is not available"));
    EXPECT_EQ(second, first);
    EXPECT_FALSE(store->isLoaded());
}

TEST_F(KokoroStoreTest, VoicePacksNeedARepositoryAndAreFetchedOnce) {
    const fs::path folder = prepareLegacy(Variant::english());
    const auto store = makeStore(Variant::english());
    // Before any load, voicePack throws, because the repository is not set up yet.
    EXPECT_EQ(failureText([&] { store->voicePack("af_bella"); }),
              "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
    store->loadIfNeeded();
    // af_bella exists only on the hub, so the first voicePack after the load has to fetch it.
    hub.addFile(kokoroRepo, "ANE/af_bella.bin", voiceBytes(0.3f));
    const KokoroAneVoicePack fetched = store->voicePack("af_bella");
    // Clearing the requests here limits the emptiness check to the second voicePack call.
    hub.clearRequests();
    // Every chunk asks for its pack: the values are shared, not copied.
    EXPECT_EQ(store->voicePack("af_bella").storage().data(), fetched.storage().data());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroStoreTest, V3LoadsFromProvenAssetsAndRefusesWhatItCannotRun) {
    V3Repository repository(kokoroRepo);
    repository.serve(hub);
    // The v3 pins are global. They are saved here and restored at the end of the test, so later
    // tests see the original pins.
    const auto saved = KokoroAneV3Assets::pins();
    KokoroAneV3Assets::setPins(repository.pins());

    // Each row pairs a variant, compute units and a runtime flag for bucketed synthesis pipelines
    // with the exact refusal text the load must give.
    struct Case {
        Variant variant;
        KokoroAneComputeUnits units;
        bool runtime;
        std::string error;
    };
    // The three refusals are non-default compute units, an unsupported language, and a runtime
    // without bucketed pipelines.
    for (const Case& c : std::vector<Case>{
             {Variant::english(), KokoroAneComputeUnits::cpuOnly(), true,
              "KokoroAne input processing failed: ANE-v3 uses its validated compute-unit routing; use "
              "default compute units"},
             {Variant::spanish(), KokoroAneComputeUnits::defaults(), true,
              "KokoroAne input processing failed: ANE-v3 currently supports English, Japanese and Mandarin"},
             {Variant::english(), KokoroAneComputeUnits::defaults(), false,
              "KokoroAne input processing failed: ANE-v3 requires a model runtime with bucketed synthesis "
              "pipelines, which this one lacks"}}) {
        platform::ml::overrideCapabilities({.bucketedSynthesisPipelines = c.runtime});
        EXPECT_EQ(failureText([&] { makeStore(c.variant, KokoroAneVersion::v3, c.units)->loadIfNeeded(); }),
                  c.error);
    }
    platform::ml::overrideCapabilities({});
    // Every refusal happens before any download, so the hub saw no request.
    EXPECT_TRUE(hub.requests().empty());

    const auto store =
        makeStore(Variant::english(), KokoroAneVersion::v3, KokoroAneComputeUnits::aneTailGpu());
    // Before a load, synthesizeV3 throws the "not loaded" error for ANE-v3.
    EXPECT_EQ(failureText([&] { store->synthesizeV3(std::vector<int32_t>{1}, {}, {}, 1); }),
              "KokoroAne model 'ANE-v3' not loaded. Call initialize() first.");
    store->loadIfNeeded();
    EXPECT_TRUE(store->isLoaded());
    // A successful v3 load builds exactly one pipeline through the fixture's makeV3Pipeline.
    EXPECT_EQ(pipelinesBuilt.load(), 1);
    hub.clearRequests();
    store->voicePack("af_heart");  // held since the load
    EXPECT_TRUE(hub.requests().empty());

    // The timbre half leads the style; timings are gathered by model name.
    const std::vector<float> styleS(128, 0.75f), timbre(128, 0.25f);
    // Ten tokens of id 5 with two 128-value halves of the style. The result reports 10 encoder
    // tokens at 24000 Hz, with no phonemes and no normalized text.
    const auto result = store->synthesizeV3(std::vector<int32_t>(10, 5), styleS, timbre, 1.0f);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.phonemes, "");
    EXPECT_EQ(result.normalizedText, std::nullopt);
    EXPECT_EQ(result.encoderTokens, 10);
    EXPECT_FALSE(result.samples.empty());
    // v3.seen keeps the inputs each scripted model received, keyed by model name. This reads the
    // first value of PostAlbert's style_s.
    const auto style = v3.seen.at("PostAlbert").multiArray("style_s").toFloats();
    EXPECT_EQ(style.front(), 0.75f);
    KokoroAneV3Assets::setPins(saved);
}

// Each G2P accessor refuses a store of another variant. A Mandarin store that was never loaded
// fails with "not loaded" instead.
TEST_F(KokoroStoreTest, FrontEndsBelongToTheirVariant) {
    prepareLegacy(Variant::english());
    const auto english = makeStore(Variant::english());
    EXPECT_EQ(failureText([&] { english->mandarinG2PPipeline(); }),
              "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");
    EXPECT_EQ(failureText([&] { english->japaneseG2PPipeline(); }),
              "KokoroAne input processing failed: Japanese G2P requested on a non-japanese store");
    EXPECT_EQ(failureText([&] { english->frenchG2PPipeline(); }),
              "KokoroAne input processing failed: French G2P requested on a non-french store");
    EXPECT_EQ(failureText([&] { makeStore(Variant::mandarin())->mandarinG2PPipeline(); }),
              "KokoroAne model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() first.");
}

TEST_F(KokoroStoreTest, MandarinBuildsWithoutOptionalDataAndKeepsTheCustomLexicon) {
    const fs::path folder = prepareLegacy(Variant::mandarin());
    // Two single-character readings are enough for the "好" lookup below. Each entry is encoded by
    // pinyinSingles.
    quillet::test::writeFile(folder / "g2p/pinyin_single.bin",
                             pinyinSingles({{U'你', "nǐ"}, {U'好', "hǎo"}}));
    // An empty phrase table is accepted without error.
    quillet::test::writeFile(folder / "g2p/pinyin_phrases.bin", "");
    // Malformed HMM tables: a warning, and segmentation without them.
    for (const char* name : {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"})
        quillet::test::writeFile(folder / "g2p" / name, "x");
    const auto store = makeStore(Variant::mandarin());
    const MandarinCustomLexicon custom(
        std::unordered_map<std::string, std::vector<std::string>>{{"你好", {"ni2", "hao3"}}});
    // A lexicon set before the load is carried into the pipeline built afterward.
    store->setMandarinCustomLexicon(custom);
    store->loadIfNeeded();
    // Log output is captured from here, so the HMM parse warning that the pipeline build emits can
    // be checked.
    quillet::test::CaptureFd log;
    const auto g2p = store->mandarinG2PPipeline();
    EXPECT_THAT(log.finish(), ::testing::HasSubstr("Jieba HMM tables failed to parse ("));
    EXPECT_FALSE(g2p->jiebaHmm());
    EXPECT_EQ(g2p->g2pw(), nullptr);  // text files missing from the hub
    EXPECT_EQ(g2p->customLexicon, custom);
    EXPECT_FALSE(g2p->phonemize("好").empty());

    const MandarinCustomLexicon later(
        std::unordered_map<std::string, std::vector<std::string>>{{"好", {"hao4"}}});
    // Setting a new lexicon after the pipeline exists updates the pipeline the store hands out.
    store->setMandarinCustomLexicon(later);
    EXPECT_EQ(store->mandarinG2PPipeline()->customLexicon, later);
    // cleanup keeps the custom lexicon on the store.
    store->cleanup();
    EXPECT_EQ(store->mandarinCustomLexicon(), later);
}

// Only the g2p dictionary files are written. The Japanese front end must build from them without
// loading models or asking the hub for anything.
TEST_F(KokoroStoreTest, JapaneseBuildsBeforeTheModelsLoad) {
    const fs::path folder = models / Repo::kokoroAneJa.folderName() / "g2p";
    japanese_test::writeFrontEndDictionary(folder);
    quillet::test::writeFile(folder / "ja_words.txt", "学校\n");
    const auto store = makeStore(Variant::japanese());
    EXPECT_NO_THROW(store->japaneseG2PPipeline());
    EXPECT_FALSE(store->isLoaded());
    EXPECT_TRUE(hub.requests().empty());
}

// The Spanish lexicon is optional: a failure gives the empty lexicon and a pause before the next try.
TEST_F(KokoroStoreTest, SpanishLexiconRetryClock) {
    // Nothing is prepared for Spanish and the hub has no lexicon yet. The first call makes one
    // request and falls back to the empty lexicon.
    const auto store = makeStore(Variant::spanish());
    const std::string lexiconPath = TestHub::resolvePath(kokoroRepo, "main", "es_lexicon_cache.json");
    EXPECT_TRUE(store->spanishLexicon()->lower.empty());
    EXPECT_EQ(hub.requestsFor(lexiconPath).size(), 1u);

    hub.addFile(kokoroRepo, "es_lexicon_cache.json", R"({"lower": {"hola": ["ˈola"]}})");
    // 299 seconds after the failure, the store is still within its pause, so no new request is
    // made, even though the hub now has the file.
    now += std::chrono::seconds(299);
    EXPECT_TRUE(store->spanishLexicon()->lower.empty());
    EXPECT_EQ(hub.requestsFor(lexiconPath).size(), 1u);
    // Two more seconds, 301 in all, pass the pause. The retry fetches the file and the lexicon
    // fills.
    now += std::chrono::seconds(2);
    EXPECT_EQ(store->spanishLexicon()->lower.at("hola"), "ˈola");
    EXPECT_EQ(hub.requestsFor(lexiconPath).size(), 2u);
    EXPECT_EQ(store->spanishLexicon().get(), store->spanishLexicon().get());  // lent, not copied per call
    // Fetched into the default location, whatever the store's folder.
    EXPECT_TRUE(fs::exists(temp / ".cache/vocalith/Models/kokoro/es_lexicon_cache.json"));

    // After cleanup a failure is tried again at once.
    store->cleanup();
    // The cached copy is removed, so the next call must go to the hub, where the 500 fault makes
    // it fail.
    fs::remove(temp / ".cache/vocalith/Models/kokoro/es_lexicon_cache.json");
    hub.addFault(lexiconPath, TestHub::Fault::statusCode(500));
    EXPECT_TRUE(store->spanishLexicon()->lower.empty());
    // cleanup clears the retry pause, so the next call tries again at once without moving the
    // clock.
    store->cleanup();
    EXPECT_EQ(store->spanishLexicon()->lower.at("hola"), "ˈola");
}

}  // namespace
}  // namespace vocalith
