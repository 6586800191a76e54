/*
 * Tests PocketTtsModelStore, which finds a language pack under a root folder and loads the models
 * needed by a precision and placement through an injected loader. It also discovers their keys and
 * reads the pack's constants, voices, encoder and speaker projection. The fixture base writes
 * packs, serves a TestHub for downloads, and lists the loads as model@compute-units strings
 * through loadedNames. The tests check what gets loaded, that a failed load is retried whole, that
 * voices are cached by id, and how cloning chooses its encoder and projection. They also check
 * that cancellation ends a wait on another caller's load, and that PocketTtsSynthesizer binds a
 * store for one operation only.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PocketTtsFailure.hpp"
#include "PocketTtsFakeModels.hpp"
#include "PocketTtsPackFixture.hpp"
#include "PocketTtsStoreFixture.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace quillet::test::pocket_fake;
using quillet::test::PocketTtsPackFixture;
using quillet::test::PocketTtsStoreFixture;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using Placement = PocketTtsModelPlacement;
using Units = ml::ComputeUnits;

// Runs work and returns the message of a PocketTTSError, also asserting that its kind is
// modelNotFound. Other exception types propagate, and if nothing is thrown it returns "no error".
std::string modelNotFound(const std::function<void()>& work) {
    try {
        work();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
        return error.message();
    }
    return "no error";
}

class PocketTtsModelStoreTest : public quillet::test::PocketTtsStoreFixture {
  protected:
    // A loaded store of a gpu pack, cloning on the shared encoder; `root` is the pack's folder.
    std::unique_ptr<PocketTtsModelStore> cloningStore(const PocketTtsLanguage& language, int layers,
                                                      fs::path& root) {
        // Writes the shared encoder folder with placeholder files, then a gpu fp16 pack; root is
        // an out-parameter because the pack folder is only known once writePack returns.
        fs::create_directories(repoDir() / "mimi_encoderv2.mlmodelc");
        std::ofstream(repoDir() / "mimi_encoderv2.mlmodelc/model.json") << "{}";
        std::ofstream(repoDir() / "mimi_encoderv2.mlmodelc/model.pt") << "x";
        root = writePack(language,
                         ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu));
        auto store =
            std::make_unique<PocketTtsModelStore>(language, temp.path(), PocketTtsPrecision::fp16,
                                                  Placement::gpu, PocketTtsComputeUnits{}, loader(layers));
        // The pack is loaded before the encoder, the order every cloning test here follows.
        store->loadIfNeeded();
        store->loadMimiEncoderIfNeeded();
        return store;
    }
};

TEST_F(PocketTtsModelStoreTest, LoadsEachPlacementsModelsKeysAndConstants) {
    struct Case {
        Placement placement;
        PocketTtsPrecision precision;
        std::vector<std::string> loaded;
    };
    // Each case lists, in load order, the models expected for one placement and precision together
    // with the compute units each one got. int8 on gpu swaps in flowlm_stepv2, and ane puts the
    // flow-LM step on the Neural Engine. aneState loads pocket_state twice, once per function,
    // plus the Mimi decoder.
    const std::vector<Case> cases{
        {Placement::gpu,
         PocketTtsPrecision::fp16,
         {"cond_prefill.mlmodelc@all", "flowlm_step.mlmodelc@all", "flow_decoder_fused.mlmodelc@all",
          "mimi_decoder.mlmodelc@cpuOnly"}},
        {Placement::gpu,
         PocketTtsPrecision::int8,
         {"cond_prefill.mlmodelc@all", "flowlm_stepv2.mlmodelc@all", "flow_decoder_fused.mlmodelc@all",
          "mimi_decoder.mlmodelc@cpuOnly"}},
        {Placement::ane,
         PocketTtsPrecision::int8,
         {"cond_prefill_ane.mlmodelc@all", "flowlm_step_ane.mlmodelc@cpuAndNeuralEngine",
          "flow_decoder_fused.mlmodelc@all", "mimi_decoder.mlmodelc@cpuOnly"}},
        {Placement::aneState,
         PocketTtsPrecision::fp16,
         {"pocket_state.mlmodelc@cpuAndNeuralEngine:prefill",
          "pocket_state.mlmodelc@cpuAndNeuralEngine:generate", "mimi_decoder.mlmodelc@cpuOnly"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.placement.rawValue());
        {
            // loads is shared with the loader and guarded by mutex, so it is cleared under the
            // lock.
            std::lock_guard lock(mutex);
            loads.clear();
        }
        const auto required = ModelNames::PocketTTS::requiredModels(c.precision, c.placement);
        const fs::path root = writePack(PocketTtsLanguage::english, required);
        PocketTtsModelStore store(PocketTtsLanguage::english, temp.path(), c.precision, c.placement, {},
                                  loader(6));
        // Before the first load, constants() throws modelNotFound.
        EXPECT_EQ(modelNotFound([&] { store.constants(); }), "PocketTTS constants not loaded");
        store.loadIfNeeded();
        EXPECT_EQ(loadedNames(), c.loaded);
        store.loadIfNeeded();
        EXPECT_EQ(loadedNames().size(), c.loaded.size());  // nothing loaded twice
        EXPECT_EQ(store.repoDir(), root);
        EXPECT_EQ(store.constants().bosEmbedding.size(), 32u);
        EXPECT_NO_THROW(store.mimiDecoder());
        EXPECT_FALSE(store.mimiDecoderKeys().stateMapping.empty());
        // aneState has no separate conditioner, flow-LM or flow-decoder models, so their accessors
        // throw, while its prefill and generate handles are distinct models.
        if (c.placement == Placement::aneState) {
            EXPECT_EQ(modelNotFound([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
            EXPECT_EQ(modelNotFound([&] { store.flowlmStep(); }), "PocketTTS flowlm_step model not loaded");
            EXPECT_EQ(modelNotFound([&] { store.flowDecoder(); }), "PocketTTS flow_decoder model not loaded");
            EXPECT_EQ(modelNotFound([&] { store.condStepLayerKeys(); }),
                      "PocketTTS cond_step layer keys not discovered");
            EXPECT_FALSE(store.condPrefillStepLayerKeys().has_value());
            EXPECT_FALSE(store.hasCondPrefill());
            EXPECT_NE(store.stateModels().prefill, store.stateModels().generate);
        } else {
            EXPECT_TRUE(store.hasCondPrefill());
            // On the other placements the conditioner step and prefill are the same model, its
            // prefill keys equal its step keys, and loader(6) gives six cache keys.
            EXPECT_EQ(store.condStep(), store.condPrefill());
            EXPECT_EQ(store.condStepLayerKeys().cacheKeys.size(), 6u);
            EXPECT_EQ(store.condPrefillStepLayerKeys()->cacheKeys, store.condStepLayerKeys().cacheKeys);
            EXPECT_EQ(store.flowLMStepLayerKeys().cacheKeys.size(), 6u);
            EXPECT_EQ(modelNotFound([&] { store.stateModels(); }), "PocketTTS state models not loaded");
        }
        // Removing the pack lets the next case write its own files in the same place.
        fs::remove_all(repoDir());
    }
}

TEST_F(PocketTtsModelStoreTest, ALoadThatFailsPartWayIsRepeatedWhole) {
    const auto required = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu);
    const fs::path root = writePack(PocketTtsLanguage::english, required, false);
    // Every file there, so the pack counts as whole, but the constants cannot be read.
    for (const char* file : {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model"})
        std::ofstream(root / "constants_bin" / file) << "bad";
    PocketTtsModelStore store(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                              Placement::gpu, {}, loader(6));
    // The failed load must leave no model reachable and must not be remembered as done; the next
    // call after the rewrite has to load again.
    EXPECT_ANY_THROW(store.loadIfNeeded());
    EXPECT_EQ(modelNotFound([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
    EXPECT_EQ(store.repoDir(), root);

    writePack(PocketTtsLanguage::english, required, true);
    store.loadIfNeeded();
    EXPECT_EQ(store.constants().textEmbedTable.size(), 2048u);
    // Eight entries means the four gpu fp16 models were loaded on the failed attempt and all four
    // again on the retry.
    EXPECT_EQ(loadedNames().size(), 8u);
}

TEST_F(PocketTtsModelStoreTest, VoicesAreCachedByTheIdAsGiven) {
    PocketTtsModelStore store(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                              Placement::gpu, {}, loader(6));
    // Before loadIfNeeded there is no repository, so a voice lookup fails with modelNotFound.
    EXPECT_EQ(modelNotFound([&] { store.voiceData("alba"); }), "PocketTTS repository not loaded");
    const fs::path root =
        writePack(PocketTtsLanguage::english,
                  ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu));
    PocketTtsStoreFixture::writeFile(root / "constants_bin/alba.safetensors",
                                     PocketTtsPackFixture::voice({0, 1}, {0, 1}, 2, 3).build());
    store.loadIfNeeded();
    const auto first = store.voiceData("alba");
    fs::remove(root / "constants_bin/alba.safetensors");
    // The file is gone, yet asking for alba again succeeds, so the entry comes from the cache
    // rather than the disk.
    EXPECT_EQ(store.voiceData("alba").cacheSnapshot.has_value(), first.cacheSnapshot.has_value());
    // Another id for the same file is its own entry, so it reads the file (gone now) again.
    EXPECT_ANY_THROW(store.voiceData("al-ba"));
}

TEST_F(PocketTtsModelStoreTest, CloningNeedsTheEncoderAndWhereNeededTheProjection) {
    const std::vector<float> samples(48000, 0.25f);
    const auto required = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu);
    // The shared encoder on disk, no pack-local ones (the hub has none either).
    fs::create_directories(repoDir() / "mimi_encoderv2.mlmodelc");
    std::ofstream(repoDir() / "mimi_encoderv2.mlmodelc/model.json") << "{}";
    std::ofstream(repoDir() / "mimi_encoderv2.mlmodelc/model.pt") << "x";

    PocketTtsModelStore english(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                                Placement::gpu, {}, loader(6));
    // Before loadIfNeeded the encoder counts as unavailable even though its files exist, and
    // cloneVoice refuses to run.
    EXPECT_FALSE(english.isMimiEncoderAvailable());
    EXPECT_EQ(modelNotFound([&] { english.cloneVoice(samples); }),
              "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    writePack(PocketTtsLanguage::english, required);
    english.loadIfNeeded();
    EXPECT_TRUE(english.isMimiEncoderAvailable());
    english.loadMimiEncoderIfNeeded();
    // The encoder is loaded with cpuAndGPU, after the pack's models.
    EXPECT_EQ(loadedNames().back(), "mimi_encoderv2.mlmodelc@cpuAndGPU");
    // 48000 samples give a prompt of 25 frames here.
    EXPECT_EQ(english.cloneVoice(samples).promptLength, 25);

    // A 6-layer pack on the shared encoder has no projection: refused, not a garbled voice.
    writePack(PocketTtsLanguage::german, required);
    PocketTtsModelStore german(PocketTtsLanguage::german, temp.path(), PocketTtsPrecision::fp16,
                               Placement::gpu, {}, loader(6));
    german.loadIfNeeded();
    german.loadMimiEncoderIfNeeded();
    // This pack is loaded with loader(6) and has no pack-local encoder, so cloning fails with a
    // processing failure rather than modelNotFound.
    EXPECT_EQ(quillet::test::processingFailure([&] { german.cloneVoice(samples); }),
              "PocketTTS live voice cloning for the german (6-layer) pack requires the pack-local "
              "mimi_encoderv3.mlmodelc, "
              "which is unavailable \u2014 the shared-encoder fallback produces garbled/truncated output for "
              "this pack. "
              "Retry once the encoder can be downloaded, or use the 24-layer variant (german_24l).");

    // A 24-layer pack re-projects once both files are whole; one byte short is no projection.
    const fs::path root24 = writePack(PocketTtsLanguage::german24L, required);
    PocketTtsModelStore german24(PocketTtsLanguage::german24L, temp.path(), PocketTtsPrecision::fp16,
                                 Placement::gpu, {}, loader(24));
    EXPECT_NO_THROW(german24.loadIfNeeded());
    german24.loadMimiEncoderIfNeeded();
    // encoder_recover_pinv.bin sits in the shared repo folder, while speaker_proj_weight.bin sits
    // in the pack's constants.
    std::vector<uint8_t> pinv = PocketTtsPackFixture::floats(32768);
    std::vector<uint8_t> target(pinv.begin(), pinv.end() - 1);
    PocketTtsStoreFixture::writeFile(repoDir() / "encoder_recover_pinv.bin", pinv);
    PocketTtsStoreFixture::writeFile(root24 / "constants_bin/speaker_proj_weight.bin", target);
    EXPECT_NE(quillet::test::processingFailure([&] {
                  german24.cloneVoice(samples);
              }).find("speaker projection assets missing"),
              std::string::npos);
    PocketTtsStoreFixture::writeFile(root24 / "constants_bin/speaker_proj_weight.bin",
                                     PocketTtsPackFixture::floats(32768));
    // With both files whole, the clone holds 25 frames of 1024 values each.
    const auto voice = german24.cloneVoice(samples);
    EXPECT_EQ(voice.promptLength, 25);
    EXPECT_EQ(voice.audioPrompt.size(), 25u * 1024);
}

// On the shared encoder the English pack re-projects a cloned voice when it ships a projection, like
// every other pack, and clones without one when it ships none.
TEST_F(PocketTtsModelStoreTest, TheEnglishPackUsesItsProjectionWhenItShipsOne) {
    const std::vector<float> samples(48000, 0.25f);
    fs::path root;
    const auto store = cloningStore(PocketTtsLanguage::english, 6, root);
    // plain is cloned before any projection file exists. Writing the files afterwards changes the
    // next clone's values on the same store, so the files are consulted on each clone, not once at
    // load.
    const auto plain = store->cloneVoice(samples);
    PocketTtsStoreFixture::writeFile(repoDir() / "encoder_recover_pinv.bin",
                                     PocketTtsPackFixture::floats(32768));
    PocketTtsStoreFixture::writeFile(root / "constants_bin/speaker_proj_weight.bin",
                                     PocketTtsPackFixture::floats(32768));
    const auto projected = store->cloneVoice(samples);
    EXPECT_EQ(projected.promptLength, plain.promptLength);
    EXPECT_NE(projected.audioPrompt, plain.audioPrompt);
}

// The projection files may come with the pack download, which checks no values: a non-finite one would
// make every cloned voice noise and still report success. They are sized before they are read, so a
// FIFO or a device in their place is no projection either, not a read that never ends.
TEST_F(PocketTtsModelStoreTest, ProjectionFilesThatCannotBeUsedAreNoProjection) {
    const std::vector<float> samples(48000, 0.25f);
    fs::path root;
    const auto store = cloningStore(PocketTtsLanguage::german24L, 24, root);
    const auto refused = [&] {
        return quillet::test::processingFailure([&] {
                   store->cloneVoice(samples);
               }).find("speaker projection assets missing") != std::string::npos;
    };
    std::vector<uint8_t> target = PocketTtsPackFixture::floats(32768);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One NaN at float index 100 makes the weight unusable even though its size is right.
    std::memcpy(target.data() + 4 * 100, &nan, sizeof nan);
    const fs::path pinv = repoDir() / "encoder_recover_pinv.bin",
                   weight = root / "constants_bin/speaker_proj_weight.bin";
    PocketTtsStoreFixture::writeFile(pinv, PocketTtsPackFixture::floats(32768));
    PocketTtsStoreFixture::writeFile(weight, target);
    EXPECT_TRUE(refused());
    fs::remove(weight);
    ASSERT_EQ(::mkfifo(weight.c_str(), 0600), 0);
    EXPECT_TRUE(refused());
    fs::remove(pinv);
    // A symlink to /dev/zero puts a device at the pinv path.
    fs::create_symlink("/dev/zero", pinv);
    EXPECT_TRUE(refused());
}

// A second caller waits for the first one's download; its own cancellation must end the wait.
TEST_F(PocketTtsModelStoreTest, ACallerWaitingForAnotherLoadStopsWhenCancelled) {
    const std::string listing = TestHub::listingPath(Repo::pocketTts.remotePath(), "main", "v2.1/english");
    std::atomic<bool> listed{false}, released{false};
    // The listing request for the English pack is held for up to 60 seconds (6000 × 10 ms) unless
    // released, then answered with 404 so the first load fails.
    hub.setRoute(listing, [&](const TestHub::RecordedRequest&) {
        listed = true;
        for (int i = 0; i < 6000 && !released; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return TestHub::RawResponse{404, "{}"};
    });
    PocketTtsModelStore store(PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                              Placement::gpu, {}, loader(6));
    std::thread first([&] { EXPECT_ANY_THROW(store.loadIfNeeded()); });
    while (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Stop is requested 100 ms after the second caller starts waiting.
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    // Both the pack load and the encoder load must give up on the token while the first caller is
    // still blocked.
    EXPECT_ANY_THROW(store.loadIfNeeded(stop.get_token()));
    EXPECT_ANY_THROW(store.loadMimiEncoderIfNeeded(stop.get_token()));
    // The first caller's listing is held until after this; the margin is for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Releasing the listing lets the first load end with its 404, so both threads can be joined.
    released = true;
    canceller.join();
    first.join();
}

TEST(PocketTtsModelStoreContextTest, TheStoreIsBoundForTheOperationOnly) {
    // Outside withModelStore no store is bound, so requireModelStore fails.
    EXPECT_EQ(quillet::test::processingFailure([] { PocketTtsSynthesizer::requireModelStore(); }),
              "PocketTtsSynthesizer requires a model store context.");
    // These stores have no root and are never loaded; only their identity is compared.
    const auto outer = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt,
                                                             PocketTtsPrecision::fp16, Placement::gpu);
    const auto inner = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::german, std::nullopt,
                                                             PocketTtsPrecision::fp16, Placement::gpu);
    // withModelStore returns the function's result, here 7. A nested call binds its own store for
    // its duration, and the outer binding returns even when the inner function throws.
    const int result = PocketTtsSynthesizer::withModelStore(outer, [&] {
        EXPECT_EQ(PocketTtsSynthesizer::requireModelStore(), outer);
        EXPECT_THROW(PocketTtsSynthesizer::withModelStore(
                         inner,
                         [&]() -> int {
                             EXPECT_EQ(PocketTtsSynthesizer::requireModelStore(), inner);
                             throw std::runtime_error("inner");
                         }),
                     std::runtime_error);
        EXPECT_EQ(PocketTtsSynthesizer::requireModelStore(), outer);
        return 7;
    });
    EXPECT_EQ(result, 7);
    // Once the outermost call returns, no store is bound again.
    EXPECT_ANY_THROW(PocketTtsSynthesizer::requireModelStore());
}

}  // namespace
}  // namespace vocalith
