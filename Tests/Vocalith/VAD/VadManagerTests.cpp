/*
 * Tests VadManager on single chunks, whole signals, concurrent calls, a compiled bundle and a
 * model fetched from a local hub. Most tests drive the manager with the function-backed model from
 * makeVadModel, whose probability is the mean magnitude of the chunk. When given a shared
 * VadCalls, that model also records each input it was fed. This lets assertions check exactly what
 * the manager passed in: the 64-sample context followed by a 4096-sample chunk, plus the recurrent
 * state returned by the previous call. process cuts a signal into 4096-sample chunks and runs them
 * in order through processChunk, threading the state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <thread>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/VAD/VadManager.hpp"
#include "Vocalith/VAD/VadTestModels.hpp"

namespace vocalith {
namespace {

using test::makeVadModel;
using test::VadCalls;

// Each value equals its index plus from, so an assertion can tell which input sample landed at
// which position of the model input.
std::vector<float> ramp(std::size_t count, float from) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), from);
    return values;
}

// The model input is the previous context followed by the chunk fitted to 4096 samples: cut when longer,
// extended with its own last sample when shorter, zeros when empty.
TEST(VadManagerTest, FitsEveryChunkAndThreadsContextAndState) {
    auto calls = std::make_shared<VadCalls>();
    VadManager manager(VadConfig::defaults(), makeVadModel(calls));
    struct Case {
        std::size_t length;
        float expectedTail;  // the value at position 4095 of the fitted chunk
    };
    VadState state = VadState::initial();
    // The state carries from one case to the next, so each case also checks the context left by
    // the one before. 4000 samples are padded with their last value 3999. 5000 are cut, leaving
    // 4095 at position 4095. Empty gives zeros. 4096 is kept whole.
    for (const Case& c : {Case{4000, 3999}, Case{5000, 4095}, Case{0, 0}, Case{4096, 4095}}) {
        const auto chunk = ramp(c.length, 0.0f);
        const VadState previous = state;
        const VadResult result = manager.processChunk(chunk, state);
        const auto& audio = calls->audio.back();
        // 4160 is the 64 context samples plus the 4096 fitted chunk samples.
        ASSERT_EQ(audio.size(), 4160u);
        EXPECT_EQ(std::vector<float>(audio.begin(), audio.begin() + 64), previous.context) << c.length;
        EXPECT_EQ(audio[64 + 4095], c.expectedTail) << c.length;
        if (c.length == 4000) {
            EXPECT_EQ(audio[64 + 3999], 3999.0f);
            EXPECT_EQ(audio[64 + 4000], 3999.0f) << "padded with the last sample, not zeros";
            EXPECT_EQ(result.outputState.context, std::vector<float>(64, 3999.0f));
        }
        // The next context is the last 64 model input samples. For 4000 samples these all lie in
        // the padding, hence 64 copies of 3999.
        EXPECT_EQ(result.outputState.context, std::vector<float>(audio.end() - 64, audio.end()));
        // The fake model answers hidden[0] + 1, so this only holds if the manager feeds each
        // returned state into the next call.
        EXPECT_EQ(result.outputState.hiddenState[0], previous.hiddenState[0] + 1) << "state goes in and comes back";
        state = result.outputState;
    }

    // Without a state the call is the same as with the initial one.
    const float noState = manager.processChunk(ramp(100, 0.01f)).probability;
    EXPECT_EQ(manager.processChunk(ramp(100, 0.01f), VadState::initial()).probability, noState);
    // The last two recorded inputs are from the no-state call and the initial-state call, so equal
    // inputs show they were built the same way.
    EXPECT_EQ(calls->audio[calls->audio.size() - 1], calls->audio[calls->audio.size() - 2]);
}

TEST(VadManagerTest, WholeSignalGivesOneResultPerChunk) {
    auto calls = std::make_shared<VadCalls>();
    VadManager manager(VadConfig::defaults(), makeVadModel(calls));
    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
    const auto samples = test::speechAndSilence({true, false, true});
    // 10000 samples split as 4096 + 4096 + 1808, so three chunks: speech, silence, then a partial
    // speech chunk padded to full length.
    const auto results = manager.process(std::span<const float>(samples).first(10000));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FLOAT_EQ(results[0].probability, 0.9f);
    EXPECT_TRUE(results[0].isVoiceActive);
    EXPECT_FLOAT_EQ(results[1].probability, 0.0f);
    EXPECT_FALSE(results[1].isVoiceActive);
    // Hidden values seen by the model start at the initial 0 and rise by one per chunk, proving
    // the state is threaded through process.
    EXPECT_EQ(calls->hiddenIn, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(calls->audio[2][64 + 1807], calls->audio[2][64 + 4095]) << "1808 samples padded to 4096";

    // A probability equal to the threshold counts as voice.
    VadConfig config;
    config.defaultThreshold = 0.9f;
    VadManager exact(config, makeVadModel());
    // 4096 samples of 0.9 give the fake model a mean magnitude equal to the 0.9 threshold.
    EXPECT_TRUE(exact.processChunk(std::vector<float>(4096, 0.9f)).isVoiceActive);
}

TEST(VadManagerTest, OutputsAreFoundBySubstringAndCheckedBeforeReading) {
    // Each name only contains the expected one, in another letter case and with extra text around
    // it, yet the probability is still found.
    VadManager renamed(VadConfig::defaults(), makeVadModel(nullptr, {"Final_VAD_OUTPUT", "x_New_Hidden_State", "NEW_CELL_STATE_0"}));
    EXPECT_FLOAT_EQ(renamed.processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f);

    struct Case {
        std::vector<std::string> names;
        int64_t stateValues;
        std::string text;
    };
    // An empty name leaves that output out of the model entirely. A state size of 64 makes both
    // state outputs shorter than the 128 values read. Descriptions are compared in full.
    const std::vector<Case> cases = {
        {{"", "new_hidden_state", "new_cell_state"}, 128, "Model processing failed: Model processing failed: No VAD output"},
        {{"vad_output", "", "new_cell_state"}, 128, "Model processing failed: Model processing failed: No new hidden state output"},
        {{"vad_output", "new_hidden_state", ""}, 128, "Model processing failed: Model processing failed: No new cell state output"},
        {{"vad_output", "new_hidden_state", "new_cell_state"}, 64,
         "Model processing failed: Model processing failed: New hidden state output holds 64 values, expected at least 128"},
    };
    for (const auto& c : cases) {
        VadManager manager(VadConfig::defaults(), makeVadModel(nullptr, c.names, c.stateValues));
        try {
            manager.processChunk(std::vector<float>(10, 0.1f));
            // Reached only when processChunk returned instead of throwing; the expected text
            // labels the failure.
            ADD_FAILURE() << c.text;
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
            EXPECT_EQ(error.description(), c.text);
        }
    }

    // An empty model pointer leaves the manager unavailable, and process then throws instead of
    // running.
    VadManager empty(VadConfig::defaults(), std::shared_ptr<platform::ml::Model>());
    EXPECT_FALSE(empty.isAvailable());
    try {
        empty.process(std::vector<float>(5, 0.0f));
        ADD_FAILURE();
    } catch (const VadError& error) {
        EXPECT_EQ(error.description(), "VAD system not initialized");
    }
}

// Outputs come from outside: other element types and layouts are read as numbers, an empty probability is
// an error, and a NaN probability is never voice, nor speech to the segmentation.
TEST(VadManagerTest, OutputsOfAnyTypeOrLayoutAreReadSafely) {
    namespace ml = platform::ml;
    using Outputs = std::function<ml::FeatureProvider::Dictionary()>;
    const auto model = [](Outputs outputs) {
        ml::ModelDescription description = makeVadModel()->description();
        description.outputs.clear();  // undeclared: the model layer passes whatever comes back
        return ml::FunctionModel::make(description, [outputs](const ml::FeatureProvider&, ml::ModelState*) {
            return ml::FeatureProvider(outputs());
        });
    };
    const auto filled = [](ml::Shape shape, ml::DataType type, double value) {
        ml::MultiArray array(std::move(shape), type);
        for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
        return array;
    };
    // A hidden state of 128 values laid out every other element of a 256-value buffer.
    auto strided = std::make_shared<std::vector<float>>(256, 0.0f);
    for (std::size_t i = 0; i < 256; i += 2) (*strided)[i] = 0.25f;
    const auto everyOther = ml::MultiArray::wrap(strided->data(), {1, 128}, ml::DataType::float32, {256, 2},
                                                 [strided](void*) {});

    // The probability is an int32 1, the hidden state is read through strides, and the cell state
    // is 200 float16 values. Only 128 of them are expected back.
    VadManager typed(VadConfig::defaults(), model([&] {
        return ml::FeatureProvider::Dictionary{{"vad_output", filled({1}, ml::DataType::int32, 1)},
                                               {"new_hidden_state", everyOther},
                                               {"new_cell_state", filled({2, 100}, ml::DataType::float16, 0.5)}};
    }));
    const VadResult result = typed.processChunk(std::vector<float>(4096, 0.0f));
    EXPECT_EQ(result.probability, 1.0f);
    EXPECT_EQ(result.outputState.hiddenState, std::vector<float>(128, 0.25f));
    EXPECT_EQ(result.outputState.cellState, std::vector<float>(128, 0.5f));

    const auto states = [&](ml::MultiArray probability) {
        return ml::FeatureProvider::Dictionary{{"vad_output", probability},
                                               {"new_hidden_state", filled({128}, ml::DataType::float32, 0)},
                                               {"new_cell_state", filled({128}, ml::DataType::float32, 0)}};
    };
    // A probability array with zero elements must raise VadError rather than read an element that
    // is not there.
    VadManager empty(VadConfig::defaults(), model([&] { return states(ml::MultiArray({0}, ml::DataType::float32)); }));
    EXPECT_THROW(empty.processChunk(std::vector<float>(4096, 0.0f)), VadError);

    VadManager nan(VadConfig::defaults(),
                   model([&] { return states(filled({1}, ml::DataType::float32, std::nan(""))); }));
    // Five chunks of NaN probability: none is voice, segmentation finds no speech, and streaming
    // raises no event.
    const auto results = nan.process(std::vector<float>(5 * 4096, 0.9f));
    ASSERT_EQ(results.size(), 5u);
    EXPECT_FALSE(results[0].isVoiceActive);
    EXPECT_TRUE(nan.segmentSpeech(results, 5 * 4096).empty());
    VadStreamState state;
    EXPECT_FALSE(nan.processStreamingChunk(std::vector<float>(4096, 0.9f), state).event);
}

// One manager serves several signals at once: each call fills its own inputs, so every thread gets the
// results it would get alone.
TEST(VadManagerTest, ConcurrentSignalsDoNotMix) {
    VadManager manager(VadConfig::defaults(), makeVadModel());
    const auto signalOf = [](int thread) {
        std::vector<float> samples(30 * 4096);
        // Every third chunk is silent and the others have magnitude 0.1 × (t + 1), so each
        // thread's probabilities differ and any mixing would show.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>(thread + 1) * ((i / 4096) % 3 != 0);
        return samples;
    };
    std::vector<std::vector<VadResult>> alone;
    // Sequential runs give the reference results before any threads start.
    for (int t = 0; t < 4; ++t) alone.push_back(manager.process(signalOf(t)));
    std::vector<std::vector<VadResult>> together(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes only its own presized slot of together, so the threads share nothing
        // but the manager.
        threads.emplace_back([&, t] { together[static_cast<std::size_t>(t)] = manager.process(signalOf(t)); });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < 4; ++t) {
        ASSERT_EQ(together[t].size(), alone[t].size());
        for (std::size_t i = 0; i < alone[t].size(); ++i) {
            EXPECT_EQ(together[t][i].probability, alone[t][i].probability) << "thread " << t << " chunk " << i;
            EXPECT_EQ(together[t][i].outputState, alone[t][i].outputState) << "thread " << t << " chunk " << i;
        }
    }
}

// A TorchScript bundle with the model contract, through the real backend: probabilities, the state threaded
// from chunk to chunk, and segments of a synthetic signal.
TEST(VadManagerTest, ABundleWithTheContractSegmentsSyntheticSpeech) {
    namespace ml = platform::ml;
    quillet::test::TempDir temp;
    const auto bundle = temp / "vad.mlmodelc";
    // The script's probability is the mean magnitude of the input after its 64 context samples,
    // capped at 1. It adds 1 to the hidden state and passes the cell state through.
    ml::BundleBuilder::write(bundle, R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    p = inputs["audio_input"][:, 64:].abs().mean().clamp(max=1.0).reshape(1, 1)
    return {"vad_output": p, "new_hidden_state": inputs["hidden_state"] + 1.0, "new_cell_state": inputs["cell_state"]}
)", makeVadModel()->description());
    VadManager manager(VadConfig::defaults(), ml::Model::load(bundle, ml::ModelConfiguration{}));
    std::vector<bool> pattern(30, false);
    for (int i = 5; i < 10; ++i) pattern[i] = true;
    const auto samples = test::speechAndSilence(pattern);
    const auto results = manager.process(samples);
    ASSERT_EQ(results.size(), 30u);
    EXPECT_NEAR(results[5].probability, 0.9f, 1e-5);
    EXPECT_EQ(results[0].probability, 0.0f);
    // Thirty chunks add 1 thirty times to a hidden state starting at 0. Checking the last element
    // shows the whole vector is threaded, not only its first value.
    EXPECT_EQ(results[29].outputState.hiddenState[127], 30.0f);
    const auto segments = manager.segmentSpeech(results, static_cast<int64_t>(samples.size()));
    ASSERT_EQ(segments.size(), 1u);
    // Speech in chunks 5 to 9 gives one segment padded by 1600 samples (0.1 s at 16 kHz) on each
    // side, converted to seconds.
    EXPECT_EQ(segments[0], (VadSegment{(5 * 4096 - 1600) / 16000.0, (10 * 4096 + 1600) / 16000.0}));
}

// A caller-given base folder X is where the model is fetched to and loaded from: X/Models/silero-vad.
TEST(VadManagerTest, LoadsUnderTheCallersBaseFolderThroughTheHub) {
    quillet::test::TestHub hub;
    // The registry points at the local hub, no token is set and the data folder lies in a
    // temporary home, so nothing outside the test is read or written.
    const quillet::test::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    const quillet::test::ScopedEnv token("HF_TOKEN", std::nullopt);
    quillet::test::TempDir home;
    const quillet::test::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
    HFClient::setOfflineMode(false);
    // The hub serves the tiny bundle's files under the VAD repository path, inside the bundle
    // folder that the manager fetches.
    for (const auto& [file, bytes] : quillet::test::tinyBundleFiles()) {
        hub.addFile(Repo::vad.remotePath(), "silero-vad-unified-256ms-v6.2.1.mlmodelc/" + file, bytes);
    }
    // Constructing with a base folder downloads the bundle into X/Models/silero-vad and loads it
    // from there.
    const VadManager manager(VadConfig::defaults(), home / "X");
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(std::filesystem::exists(home / "X" / "Models" / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "model.json"));
    // The default folder is derived from XDG_DATA_HOME but is not created when the caller supplies
    // its own.
    EXPECT_FALSE(std::filesystem::exists(home / "data" / "Vocalith"));
    EXPECT_EQ(VadManager::getDefaultBaseDirectory(), home / "data" / "Vocalith");
}

}  // namespace
}  // namespace vocalith
