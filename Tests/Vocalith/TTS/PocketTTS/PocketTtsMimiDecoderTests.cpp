/*
 * Exercises the Mimi decoder stage of PocketTtsSynthesizer against fake models. It covers loading
 * initial state tensors from a language folder, running decoder frames that carry state forward,
 * float16 audio, and error messages. A final test runs the full chain of conditioner prefill,
 * flow-LM steps, flow decoding and Mimi decoding. MimiPack creates a temporary language folder
 * with no state files, so the initial state is zeros until a test writes a file. The state
 * returned by loadMimiInitialState is passed by reference to runMimiDecoder, which replaces the
 * mapped tensors after each frame, so one state object must be reused across the frames of an
 * utterance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Support/SafetensorsWriter.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFailure.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFakeModels.hpp"

using namespace vocalith;
using namespace quillet::test::pocket_fake;
using quillet::test::SafetensorsWriter;
using quillet::test::processingFailure;
using S = PocketTtsSynthesizer;

namespace {

// Each MimiPack owns its own TempDir, so files written in one test never reach another.
struct MimiPack {
    quillet::test::TempDir root{"pockettts-mimi"};
    std::filesystem::path language = root / "english";
    std::filesystem::path states = language / "constants_bin" / "mimi_init_state";
    MimiPack() { std::filesystem::create_directories(states); }
    // State files are named after the model input they fill, with a .bin suffix, inside the
    // mimi_init_state folder.
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const { SafetensorsWriter::write(states / (name + ".bin"), bytes); }
};

// A 32-value latent whose first three entries are first, first + 1 and first + 2, with the rest
// zero; the fake decoder's outputs are checked against these values.
std::vector<float> latent(float first) {
    std::vector<float> values(32, 0.0f);
    values[0] = first;
    values[1] = first + 1;
    values[2] = first + 2;
    return values;
}

}  // namespace

TEST(PocketTtsMimiDecoder, InitialStateFiles) {
    const FakeMimi fake;
    const auto keys = PocketTtsMimiKeys::discover(fake.description());
    MimiPack pack;
    // With no file on disk, attn0_cache loads as eight zeros, matching its discovered size.
    EXPECT_EQ(S::loadMimiInitialState(pack.language, keys).tensors.at("attn0_cache").toFloats(), std::vector<float>(8, 0.0f));

    // The last value is the float just above 7, so an exact comparison catches any rounding on the
    // way through the file.
    const std::vector<float> counter{0.25f, -1, 2, 3, 4, 5, 6, std::nextafter(7.0f, 8.0f)};
    pack.write("attn0_cache", SafetensorsWriter::bytesOf(counter));
    // A zero-sized state is never read from disk, whatever lies there.
    pack.write("unused_state", {1, 2, 3});
    const auto state = S::loadMimiInitialState(pack.language, keys);
    EXPECT_EQ(state.tensors.at("attn0_cache").toFloats(), counter);
    EXPECT_EQ(state.tensors.at("unused_state").count(), 0);
    // The three tensors are attn0_cache, conv0_prev and the zero-sized unused_state.
    EXPECT_EQ(state.tensors.size(), 3u);

    // A file of the wrong size is refused rather than silently replaced by zeros.
    pack.write("conv0_prev", SafetensorsWriter::bytesOf(std::vector<float>(2)));
    // Two floats are 8 bytes, while conv0_prev needs three floats, which is 12 bytes.
    EXPECT_EQ(processingFailure([&] { S::loadMimiInitialState(pack.language, keys); }),
              "PocketTTS Mimi initial state conv0_prev.bin has 8 bytes, expected 12");
}

TEST(PocketTtsMimiDecoder, CarriesStateAcrossFrames) {
    const FakeMimi fake;
    const auto model = fake.make();
    const auto keys = PocketTtsMimiKeys::discover(fake.description());
    MimiPack pack;
    auto state = S::loadMimiInitialState(pack.language, keys);
    const auto unused = state.tensors.at("unused_state");

    // Frame f sends a latent starting 10f, 10f + 1, 10f + 2.
    for (int frame = 0; frame < 3; ++frame) {
        const auto samples = S::runMimiDecoder(latent(10.0f * static_cast<float>(frame)), state, *model, keys);
        ASSERT_EQ(samples.size(), 1920u);
        // Sample 0 is the latent's first value plus the counter carried in attn0_cache. The
        // counter starts at zero and rises by one per frame, so frame 2 gives 20 + 2 = 22.
        EXPECT_FLOAT_EQ(samples[0], 10.0f * static_cast<float>(frame) + static_cast<float>(frame));
        // Later samples add index / 10000 on top, so sample 1919 adds 0.1919.
        EXPECT_FLOAT_EQ(samples[1919], 10.0f * static_cast<float>(frame) + static_cast<float>(frame) + 0.1919f);
    }
    ASSERT_EQ(fake.calls->count(), 3u);
    // Each frame sends what the previous one returned; the state outside the mapping is never sent.
    EXPECT_EQ(fake.calls->inputs[2].multiArray("attn0_cache").toFloats(), std::vector<float>(8, 2.0f));
    // On the third call conv0_prev holds the second frame's first latent values, 10, 11, 12, which
    // is what that frame returned for it.
    EXPECT_EQ(fake.calls->inputs[2].multiArray("conv0_prev").toFloats(), (std::vector<float>{10, 11, 12}));
    EXPECT_FALSE(fake.calls->inputs[2].featureNames().contains("unused_state"));
    // isSameArray compares identity, so unused_state was neither sent nor replaced.
    EXPECT_TRUE(state.tensors.at("unused_state").isSameArray(unused));
    // After three calls the state holds what the last call returned, one step past the 2.0 it was
    // sent.
    EXPECT_EQ(state.tensors.at("attn0_cache").toFloats(), std::vector<float>(8, 3.0f));
}

TEST(PocketTtsMimiDecoder, HalfPrecisionAudioAndFailures) {
    // fake16 returns its audio as float16; both fakes decode the same latent, each from its own
    // state object, so neither sees the other's advanced counter.
    const FakeMimi fake32, fake16{.audioType = ml::DataType::float16};
    const auto keys = PocketTtsMimiKeys::discover(fake32.description());
    MimiPack pack;
    auto state32 = S::loadMimiInitialState(pack.language, keys);
    auto state16 = state32;
    const auto full = S::runMimiDecoder(latent(0.5f), state32, *fake32.make(), keys);
    const auto half = S::runMimiDecoder(latent(0.5f), state16, *fake16.make(), keys);
    ASSERT_EQ(half.size(), 1920u);
    // Every 97th sample of the half-precision run must equal the full-precision value rounded to
    // float16 and widened back to float.
    for (size_t j = 0; j < 1920; j += 97) EXPECT_EQ(half[j], static_cast<float>(static_cast<_Float16>(full[j]))) << j;

    const auto model = fake32.make();
    auto missing = S::loadMimiInitialState(pack.language, keys);
    missing.tensors.erase("attn0_cache");
    // A state missing a mapped tensor fails before the model runs, so the call count stays at the
    // one earlier run.
    EXPECT_EQ(processingFailure([&] { S::runMimiDecoder(latent(0), missing, *model, keys); }), "Mimi state missing tensor 'attn0_cache'");
    EXPECT_EQ(fake32.calls->count(), 1u);

    auto noAudio = keys;
    noAudio.audioOutput = "nope";
    auto state = S::loadMimiInitialState(pack.language, keys);
    // The decoder looks up the audio output, and each mapped state output, by the name in the
    // keys, and fails with a message naming what it did not find.
    EXPECT_EQ(processingFailure([&] { S::runMimiDecoder(latent(0), state, *model, noAudio); }), "Missing Mimi audio output");
    auto noState = keys;
    noState.stateMapping[0].output = "nope";
    EXPECT_EQ(processingFailure([&] { S::runMimiDecoder(latent(0), state, *model, noState); }),
              "Missing Mimi state output: nope (for attn0_cache)");
    // The latent length is checked against 32 values.
    EXPECT_EQ(processingFailure([&] { S::runMimiDecoder(std::vector<float>(31), state, *model, keys); }),
              "PocketTTS latent has 31 values, expected 32");
}

TEST(PocketTtsMimiDecoder, ModelChainStepsFramesToTheEnd) {
    // A voice of 4 snapshot rows, two text tokens, then frames until the end-of-speech logit rises at
    // position 9: the conditioner, the flow-LM step, the flow decoder and the Mimi decoder in turn.
    FakeTransformer condFake{.layers = 2, .role = Role::condStep};
    // The fake's end-of-speech logit rises above the threshold at position 9, which ends the loop.
    FakeTransformer flowFake{.layers = 2, .role = Role::flowLM, .eosPosition = 9};
    const auto cond = condFake.make();
    const auto flowLM = flowFake.make();
    const auto decoder = FakeFlowDecoder{}.make();
    const FakeMimi mimiFake;
    const auto mimi = mimiFake.make();
    const auto condKeys = PocketTtsLayerKeys::discover(condFake.description(), PocketTtsLayerKeys::ModelKind::conditioner, 2, "cond_prefill");
    const auto flowKeys = PocketTtsLayerKeys::discover(flowFake.description(), PocketTtsLayerKeys::ModelKind::flowLM, 2, "flowlm_step");
    const auto mimiKeys = PocketTtsMimiKeys::discover(mimiFake.description());
    MimiPack pack;

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 4;
    // Two layers, each holding 4 rows of 2048 floats with length 4. Two text tokens bring the
    // cache to position 6, so frames come from the steps at 6, 7 and 8, and the step at 9 stops
    // the loop.
    snapshot.layers.assign(2, {std::vector<float>(4 * 2048, 0.0f), 4});
    const PocketTtsVoiceData voice({}, 0, snapshot);
    std::vector<std::vector<float>> text(2, std::vector<float>(1024, 0.0f));

    // Each run rebuilds every piece of state from the seed, so two runs with the same seed must
    // produce identical frames.
    const auto run = [&](uint64_t seed) {
        auto cache = S::prefillKVCache(voice, text, std::nullopt, *cond, condKeys, nullptr, std::nullopt, false);
        auto mimiState = S::loadMimiInitialState(pack.language, mimiKeys);
        SeededRNG rng(seed);
        const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.0f));
        // The first step's sequence comes from createNaNSequence; each later step replaces it with
        // a sequence built from the previous latent.
        auto sequence = S::createNaNSequence();
        std::vector<std::vector<float>> frames;
        for (int step = 0; step < 20; ++step) {
            const auto out = S::runFlowLMStep(sequence, bos, cache, *flowLM, flowKeys);
            // The step whose logit crosses the threshold produces no frame.
            if (out.eosLogit > PocketTtsConstants::eosThreshold) break;
            const auto latentValues = S::flowDecode(out.transformerOut, PocketTtsConstants::temperature, *decoder, rng);
            frames.push_back(S::runMimiDecoder(latentValues, mimiState, *mimi, mimiKeys));
            sequence = S::createSequenceFromLatent(latentValues);
        }
        // The stopping step still advanced the cache, so the position ends at 10, one past 9.
        EXPECT_EQ(S::kvCachePosition(cache), 10);
        return frames;
    };
    const auto frames = run(5);
    ASSERT_EQ(frames.size(), 3u);  // positions 6, 7 and 8
    // Sample 0 of frame k is the latent's first value (the step's position plus noise) plus k from the
    // carried Mimi counter.
    SeededRNG rng(5);
    for (size_t k = 0; k < frames.size(); ++k) {
        // Replaying seed 5 draws the same noise vectors in frame order, so the first sample of
        // each frame can be predicted.
        const auto noise = SeededRNG::noiseVector(rng, PocketTtsConstants::temperature);
        EXPECT_NEAR(frames[k][0], 6.0f + static_cast<float>(k) + noise[0] + static_cast<float>(k), 1e-4) << k;
    }
    // The same seed reproduces the frames exactly; a different seed must change them.
    EXPECT_EQ(run(5), frames);
    EXPECT_NE(run(6), frames);
}
