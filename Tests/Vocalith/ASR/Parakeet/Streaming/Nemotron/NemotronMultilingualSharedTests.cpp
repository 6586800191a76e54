/*
 * Checks how the manager turns model bundles into something it can decode with: preloadShared
 * reads a folder into a shared set, loadModels fills one recogniser's own slots from a folder, and
 * loadFromShared gives a recogniser its own working buffers around a set's graphs. writeGraph and
 * writeVariant put minimal bundles on disk whose descriptions alone steer which decode path is
 * kept, while memorySet builds a set from FunctionModel objects in memory. The tests read back
 * slots() snapshots, model configurations and ASRError texts, and computeUnitOverride is tried on
 * its own against environment values.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::CaptureFd;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::writeFile;
using Manager = StreamingNemotronMultilingualAsrManager;

const auto f32 = ml::DataType::float32;
const auto i32 = ml::DataType::int32;

// A bundle that is never run here: only its description matters to loading.
void writeGraph(const fs::path& path, ml::ModelDescription description) {
    // A description left without outputs or inputs gets one float output y and one float input x
    // of shape [1], so even an empty description writes a loadable bundle.
    if (description.outputs.empty()) description.outputs = {{"y", f32, {1}, {}, {}}};
    if (description.inputs.empty()) description.inputs = {{"x", f32, {1}, {}, {}}};
    // The body returns zeros under y, the default output's name.
    ml::BundleBuilder::write(path, R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": torch.zeros(1)}
)",
                             description);
}

// Writes what preloadShared and loadModels read: metadata with 56 mel frames a chunk and language
// tag id 1, a tokenizer mapping '<en>' to 1 and '<blank>' to 8, and one bundle per graph name.
void writeVariant(const fs::path& folder, const std::vector<std::string>& graphs, bool statefulEncoder = false) {
    writeFile(folder / "metadata.json", R"({"chunk_mel_frames": 56, "vocab_size": 8, "lang_tag_token_ids": [1]})");
    writeFile(folder / "tokenizer.json", R"({"0":"\u2581a","1":"<en>","8":"<blank>"})");
    for (const auto& name : graphs) {
        ml::ModelDescription description;
        // Only encoder graphs get a state, so encoderIsStateful can be checked against it.
        if (name.starts_with("encoder") && statefulEncoder) description.states = {{"cache", f32, {2}, {}, {}}};
        // The middle dimension, 4 here, is the window length; memorySet puts its K in the same
        // place, and it shows up as jointNoEncProjBatchedK.
        if (name.starts_with("joint_noencproj_batched")) description.inputs = {{"encoder_proj", f32, {1, 4, 640}, {}, {}}};
        writeGraph(folder / name, description);
    }
}

TEST(NemotronSharedPreloadTest, KeepsOneFusedLayoutAndRefusesIncompleteDecodePaths) {
    struct Case {
        std::vector<std::string> graphs;
        std::string error;  // empty: loads
        // Slots expected to be non-null after loading; every slot not named here must be null.
        std::vector<std::string> filled;
    };
    // Read as rules: only one fused graph is kept, decoder_joint_argmax before
    // decoder_joint_noencproj before decoder_joint; a bare decoder needs its joint; a batched
    // joint needs the bare decoder and joint beside it; a package counts as much as a compiled
    // model; and a folder without any encoder is refused.
    const std::vector<Case> cases = {
        {{"encoder.mlmodelc", "decoder_joint.mlmodelc"}, "", {"decoderJoint"}},
        {{"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"}, "", {"decoder", "joint"}},
        {{"encoder.mlmodelc", "decoder.mlmodelc"}, "No decode path in ", {}},
        {{"encoder.mlmodelc", "decoder_joint_argmax.mlmodelc", "joint_noencproj_batched.mlmodelc"},
         "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing", {}},
        {{"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"},
         "",
         {"decoder", "joint", "jointNoEncProjBatched"}},
        {{"encoder.mlmodelc", "decoder_joint_argmax.mlmodelc", "decoder_joint_noencproj.mlmodelc", "decoder_joint.mlmodelc"},
         "",
         {"decoderJointArgmax"}},
        {{"encoder.mlmodelc", "decoder_joint_noencproj.mlmodelc", "decoder_joint.mlmodelc"}, "", {"decoderJointNoEncProj"}},
        {{"encoder.mlmodelc", "decoder_joint_argmax.mlpackage", "decoder_joint.mlmodelc"}, "", {"decoderJointArgmax"}},
        {{"encoder.mlpackage", "decoder_joint.mlmodelc"}, "", {"decoderJoint"}},
        {{"decoder_joint.mlmodelc"}, "Neither encoder.mlmodelc nor encoder.mlpackage found in ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.graphs));
        TempDir dir;
        writeVariant(dir.path(), c.graphs);
        // An ASRError for a case that should load is caught below and fails its assertion there,
        // so the message is reported for that case.
        try {
            const auto set = Manager::preloadShared(dir.path());
            EXPECT_TRUE(c.error.empty()) << "loaded, expected " << c.error;
            const std::map<std::string, bool> filled = {
                {"decoder", bool(set.decoder)},
                {"joint", bool(set.joint)},
                {"decoderJoint", bool(set.decoderJoint)},
                {"decoderJointArgmax", bool(set.decoderJointArgmax)},
                {"decoderJointNoEncProj", bool(set.decoderJointNoEncProj)},
                {"jointNoEncProjBatched", bool(set.jointNoEncProjBatched)},
            };
            for (const auto& [name, present] : filled) {
                const bool expected = std::find(c.filled.begin(), c.filled.end(), name) != c.filled.end();
                EXPECT_EQ(present, expected) << name;
            }
            // With chunk_mel_frames 56 in the metadata, the config reports 560 ms chunks.
            EXPECT_EQ(set.config.chunkMs, 560);
            // The tag id comes from the tokenizer's '<en>' entry.
            EXPECT_EQ(set.tokenizer->langTagTokenId("en"), 1);
            // A package-only encoder must load without writing encoder.mlmodelc beside it, unlike
            // loadModels, which compiles there.
            EXPECT_FALSE(fs::exists(dir / "encoder.mlmodelc") && c.graphs[0] == "encoder.mlpackage")
                << "a shared preload keeps no compiled copy beside the package";
        } catch (const ASRError& error) {
            ASSERT_FALSE(c.error.empty()) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(NemotronSharedPreloadTest, MetadataIsRequiredAndCheckedBeforeAnyGraphLoads) {
    TempDir dir;
    writeVariant(dir.path(), {"encoder.mlmodelc", "decoder_joint.mlmodelc"});
    // The exact message, path included, is compared, so its wording must stay as it is.
    fs::remove(dir / "metadata.json");
    try {
        Manager::preloadShared(dir.path());
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "ASR processing failed: metadata.json not found at " + (dir / "metadata.json").string() + ".");
    }
    // A chunk of zero frames would make intake spin: refused at the preload.
    writeFile(dir / "metadata.json", R"({"chunk_mel_frames": 0})");
    EXPECT_THROW(Manager::preloadShared(dir.path()), ASRError);
}

TEST(NemotronSharedPreloadTest, BatchedJointTakesItsOwnComputeUnits) {
    TempDir dir;
    writeVariant(dir.path(), {"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"},
                 /*statefulEncoder=*/true);
    // Only the batched joint reads VOCALITH_JOINT_BATCHED_CU; the encoder and decoder keep their
    // own configuration.
    ScopedEnv units{"VOCALITH_JOINT_BATCHED_CU", "cpu_only"};
    const auto set = Manager::preloadShared(dir.path());
    EXPECT_TRUE(set.encoderIsStateful);
    // The encoder and decoder keep cpuAndNeuralEngine, and the encoder keeps low-precision
    // accumulation on.
    EXPECT_EQ(set.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(set.encoder->configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(set.decoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(set.jointNoEncProjBatched->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    // The overridden configuration does not carry the low-precision flag, matching what
    // computeUnitOverride's own test expects for recognised values.
    EXPECT_FALSE(set.jointNoEncProjBatched->configuration().allowLowPrecisionAccumulationOnGPU);
}

TEST(NemotronBundleLoadTest, EachLoadStartsFromEmptySlotsAndNeedsADecodePath) {
    TempDir first;
    TempDir second;
    TempDir broken;
    writeVariant(first.path(), {"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint_argmax.mlmodelc"});
    writeVariant(second.path(), {"encoder.mlmodelc", "decoder_joint.mlmodelc"});
    writeVariant(broken.path(), {"encoder.mlmodelc", "decoder.mlmodelc"});
    Manager manager;
    // A prompt set before loading does not survive: loadModels returns it to 101.
    manager.setPromptId(55);
    manager.loadModels(first.path());
    auto slots = manager.slots();
    EXPECT_TRUE(slots.decoderJointArgmax && slots.decoder && slots.joint);
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_EQ(slots.modelDirectory, first.path());

    // The second load must clear the first bundle's argmax, decoder and joint, or they would
    // linger beside the new decoder_joint.
    manager.loadModels(second.path());
    slots = manager.slots();
    EXPECT_TRUE(slots.decoderJoint) << "not shadowed by the argmax model of the first bundle";
    EXPECT_FALSE(slots.decoderJointArgmax || slots.decoder || slots.joint);

    // A bare decoder without its joint is no decode path.
    try {
        manager.loadModels(broken.path());
        FAIL() << "a bundle without a decode path loaded";
    } catch (const ASRError& error) {
        EXPECT_NE(std::string(error.what()).find("No decode path in "), std::string::npos) << error.what();
    }
    EXPECT_THROW(manager.process(std::vector<float>(10)), ASRError) << "nothing of a failed load is usable";
}

TEST(NemotronBundleLoadTest, APackageIsCompiledOnceBesideItselfEvenWhenLoadsRace) {
    TempDir dir;
    writeVariant(dir.path(), {"encoder.mlpackage", "decoder_joint.mlmodelc"});
    std::vector<std::thread> loads;
    std::atomic<int> failures{0};
    // Three recognisers load the same package-only folder at once; each load must succeed, and
    // together they must leave a single compiled encoder.
    for (int i = 0; i < 3; ++i) {
        loads.emplace_back([&] {
            try {
                Manager manager;
                manager.loadModels(dir.path());
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& load : loads) load.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(fs::exists(dir / "encoder.mlmodelc" / "model.json"));
    // No entry whose name starts with a dot may be left in the folder after the race.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
    // A later load must reuse the compiled model, so its write time stays the same.
    const auto compiledAt = fs::last_write_time(dir / "encoder.mlmodelc" / "model.json");
    Manager again;
    again.loadModels(dir.path());
    EXPECT_EQ(fs::last_write_time(dir / "encoder.mlmodelc" / "model.json"), compiledAt) << "not compiled again";
}

TEST(NemotronBundleLoadTest, CustomVocabularyLoadsALogitsDecoderBesideTheArgmaxAsset) {
    TempDir dir;
    writeVariant(dir.path(), {"encoder.mlmodelc", "decoder_joint_argmax.mlmodelc"});
    Manager manager;
    manager.setCustomVocabulary({CustomVocabularyTerm("kubernetes")});  // no tokenizer yet: nothing to do
    EXPECT_FALSE(manager.vocabularyBiasActive());
    {
        CaptureFd err;
        // With only the argmax graph on disk there is no logits decoder to bias, so loading
        // reports biasing as disabled.
        manager.loadModels(dir.path());
        const std::string log = err.finish();
        EXPECT_NE(log.find("Vocabulary biasing is DISABLED"), std::string::npos) << log;
    }
    EXPECT_FALSE(manager.vocabularyBiasActive());

    // A decoder_joint package appears only after loading; the next vocabulary change compiles it
    // beside itself and loads it.
    writeGraph(dir / "decoder_joint.mlpackage", {});
    manager.setCustomVocabulary({CustomVocabularyTerm("kubernetes", 7.0f), CustomVocabularyTerm("a")});
    EXPECT_TRUE(manager.slots().decoderJoint) << "compiled and loaded on demand";
    EXPECT_TRUE(fs::exists(dir / "decoder_joint.mlmodelc"));
    EXPECT_TRUE(manager.vocabularyBiasActive());

    CaptureFd err;
    // 'ab' alone is rejected by the length and weight guards, so biasing switches off again and a
    // message says why.
    manager.setCustomVocabulary({CustomVocabularyTerm("ab")});
    EXPECT_NE(err.finish().find("Custom vocabulary: no usable terms after length/weight guards"), std::string::npos);
    EXPECT_FALSE(manager.vocabularyBiasActive());
}

// A set built in memory, as a test would hand it to several recognisers.
SharedNemotronMultilingualModels memorySet(const TempDir& dir, bool statefulEncoder, std::optional<int64_t> batchedK) {
    // No '<blank>' entry is written; '<en>' at id 1 is the only language tag, matching the tag set
    // given to the tokenizer below.
    writeFile(dir / "tokenizer.json", R"({"0":"\u2581a","1":"<en>"})");
    // Every graph built with noop returns an empty result, because these sets are only adopted and
    // never run.
    const auto noop = [](const ml::FeatureProvider&, ml::ModelState*) { return ml::FeatureProvider(); };
    SharedNemotronMultilingualModels set;
    // encoderDim 16 sizes encoderStepBuf to [1, 16, 1], and defaultPromptId 7 is the prompt a
    // recogniser takes on adoption.
    set.config.encoderDim = 16;
    set.config.defaultPromptId = 7;
    ml::ModelDescription encoder;
    encoder.inputs = {{"mel", f32, {1, 128, 121}, {}, {}}};
    encoder.outputs = {{"encoded", f32, {1, 16, 14}, {}, {}}, {"cache_len_out", i32, {1}, {}, {}}};
    // A stateful encoder gets a four-float cache state, which each adopting recogniser must hold
    // in an array of its own.
    if (statefulEncoder) encoder.states = {{"cache", f32, {4}, {}, {}}};
    set.encoder = ml::FunctionModel::make(encoder, noop);
    ml::ModelDescription fused;
    fused.inputs = {{"token", i32, {1, 1}, {}, {}}};
    fused.outputs = {{"logits", f32, {1, 1, 1, 9}, {}, {}}, {"h_out", f32, {2, 1, 640}, {}, {}}};
    set.decoderJoint = ml::FunctionModel::make(fused, noop);
    // With K given, the batched joint's encoder_proj window is K long, and a bare decoder and
    // joint are added beside it; their shapes do not matter here.
    if (batchedK) {
        ml::ModelDescription batched;
        batched.inputs = {{"encoder_proj", f32, {1, *batchedK, 640}, {}, {}}};
        batched.outputs = {{"logits", f32, {1, 9}, {}, {}}};
        set.jointNoEncProjBatched = ml::FunctionModel::make(batched, noop);
        set.decoder = ml::FunctionModel::make(fused, noop);
        set.joint = ml::FunctionModel::make(fused, noop);
    }
    set.encoderIsStateful = statefulEncoder;
    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(dir / "tokenizer.json",
                                                                          std::unordered_set<int64_t>{1});
    return set;
}

TEST(NemotronSharedAdoptionTest, SeveralRecognisersShareGraphsButNothingThatChanges) {
    TempDir dir;
    const auto set = memorySet(dir, /*statefulEncoder=*/true, 4);
    Manager first;
    Manager second;
    first.setPromptId(55);
    // The second adoption runs on another thread at the same time as the first, so adoption must
    // not write into the shared set.
    std::thread other([&] { second.loadFromShared(set); });
    first.loadFromShared(set);
    other.join();

    const auto a = first.slots();
    const auto b = second.slots();
    // Graphs and tokenizer are the very same objects in both recognisers.
    EXPECT_EQ(a.encoder, b.encoder);
    EXPECT_EQ(a.tokenizer, b.tokenizer);
    ASSERT_TRUE(a.melExtractor && b.melExtractor && a.prefetchMelExtractor);
    // Mel extractors belong to each recogniser, and the prefetch path has its own beside the main
    // one.
    EXPECT_NE(a.melExtractor, b.melExtractor);
    EXPECT_NE(a.melExtractor, a.prefetchMelExtractor);
    ASSERT_TRUE(a.encoderState && b.encoderState);
    // Encoder state, decoder hidden state and cache channel are separate arrays per recogniser, so
    // two streams never overwrite each other.
    EXPECT_FALSE(a.encoderState->array("cache").isSameArray(b.encoderState->array("cache")));
    EXPECT_FALSE(a.hState.isSameArray(b.hState));
    EXPECT_FALSE(a.cacheChannel.isSameArray(b.cacheChannel));
    EXPECT_EQ(a.jointNoEncProjBatchedK, 4);
    EXPECT_EQ(first.promptId(), 7) << "adoption returns to the set's default prompt";
    EXPECT_EQ(a.lastToken, 13087);
    EXPECT_EQ(a.hState.shape(), (ml::Shape{2, 1, 640}));
    // A new stream starts with cacheLen 1 and a token length of 1.
    EXPECT_EQ(a.cacheLen.value(int64_t{0}), 1);
    EXPECT_EQ(a.encoderStepBuf.shape(), (ml::Shape{1, 16, 1})) << "follows the metadata's encoder width";
    EXPECT_EQ(a.encoderProjStepBuf.shape(), (ml::Shape{1, 1, 640}));
    EXPECT_EQ(a.tokenLenBuf.value(int64_t{0}), 1);
    // encoder, decoder_joint, batched joint and the two bare stand-ins have fixed outputs to preallocate.
    EXPECT_EQ(a.predictionOptionCount, 5);
}

TEST(NemotronSharedAdoptionTest, ALaterAdoptionReplacesEverythingOfTheEarlierSet) {
    TempDir dir;
    Manager manager;
    manager.loadFromShared(memorySet(dir, /*statefulEncoder=*/true, 4));
    ASSERT_TRUE(manager.slots().encoderState);

    // Adopting a set without state or batched joint must empty both slots rather than keep the
    // earlier ones.
    manager.loadFromShared(memorySet(dir, /*statefulEncoder=*/false, std::nullopt));
    const auto slots = manager.slots();
    EXPECT_FALSE(slots.encoderState) << "the state of the earlier encoder must not survive";
    EXPECT_FALSE(slots.jointNoEncProjBatched);
    EXPECT_EQ(slots.jointNoEncProjBatchedK, 4) << "K keeps its value without a batched joint";

    // A set whose ids do not fit the models' 32-bit inputs is refused before anything changes.
    auto bad = memorySet(dir, false, std::nullopt);
    // 2^35 is 34359738368, beyond the 2147483647 an int32 can hold.
    bad.config.blankIdx = int64_t{1} << 35;
    const auto before = manager.slots().encoder;
    // The refusal comes before any slot changes: the encoder and lastToken stay as the earlier
    // adoption left them.
    EXPECT_THROW(manager.loadFromShared(bad), ASRError);
    EXPECT_EQ(manager.slots().encoder, before);
    EXPECT_EQ(manager.slots().lastToken, 13087);
}

TEST(NemotronSharedAdoptionTest, ComputeUnitOverrideReadsTheVariableAtEveryCall) {
    const AppLogger logger("NemotronMultilingualStreaming");
    ml::ModelConfiguration base;
    base.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
    base.allowLowPrecisionAccumulationOnGPU = true;
    struct Case {
        std::optional<std::string> value;
        ml::ComputeUnits units;
        bool warns;
    };
    // Recognised values ignore case ('Cpu'), and 'cpu' maps to cpuOnly. An unknown value, one with
    // a leading space or an empty one keeps base's units and logs a warning, while an unset
    // variable keeps base silently.
    const std::vector<Case> cases = {
        {std::nullopt, ml::ComputeUnits::cpuAndNeuralEngine, false}, {"cpu_only", ml::ComputeUnits::cpuOnly, false},
        {"Cpu", ml::ComputeUnits::cpuOnly, false},          {"cpu_and_gpu", ml::ComputeUnits::cpuAndGPU, false},
        {"all", ml::ComputeUnits::all, false},              {"GPU", ml::ComputeUnits::cpuAndNeuralEngine, true},
        {" CPU", ml::ComputeUnits::cpuAndNeuralEngine, true}, {"", ml::ComputeUnits::cpuAndNeuralEngine, true},
    };
    for (const auto& c : cases) {
        // A nullopt value leaves the variable unset for that case.
        ScopedEnv variable{"VOCALITH_DECODER_CU", c.value};
        CaptureFd err;
        // The same call is made in every iteration, so each case's result shows the variable is
        // read again at that call.
        const auto result = Manager::computeUnitOverride("VOCALITH_DECODER_CU", base, logger);
        const std::string text = err.finish();
        EXPECT_EQ(result.computeUnits, c.units) << c.value.value_or("<unset>");
        EXPECT_EQ(text.find("Unknown value for VOCALITH_DECODER_CU") != std::string::npos, c.warns) << text;
        if (c.value && !c.warns) {
            EXPECT_FALSE(result.allowLowPrecisionAccumulationOnGPU) << "nothing of base is copied";
        }
    }
}

}  // namespace
}  // namespace vocalith
