/*
 * Tests the stateful PocketTTS engine against a fake state model: batched prefill, frame
 * generation, snapshot capture and restore, and conversion of float voice caches into
 * half-precision buffers. Each test builds a fresh FakeStateModel and hands its models to an
 * Engine with a layer count of 2. Results are read back through position(), captureSnapshot() or
 * the fake's recorded prefill row counts. Failures are checked either as typed StateError kinds
 * carrying the offending name or sizes, or as processing-failure messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PocketTtsFailure.hpp"
#include "PocketTtsFakeStateModel.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using Engine = PocketTtsStateEngine;
using quillet::test::pocket_fake::FakeStateModel;

// Reads a raw half-precision bit pattern from a snapshot buffer as a float, so buffer contents can
// be compared with plain numbers; memcpy reinterprets the bits without breaking aliasing rules.
float half(uint16_t bits) {
    _Float16 value;
    std::memcpy(&value, &bits, sizeof bits);
    return static_cast<float>(value);
}

// Builds count rows of 1024 zeros and sets each row's first value to t % 100 + 0.5, so a row found
// in a buffer reveals its index: row 299 gives 99.5 and row 257 gives 57.5.
std::vector<float> rows(int count) {
    std::vector<float> values(static_cast<size_t>(count) * 1024, 0.0f);
    for (int t = 0; t < count; ++t) values[static_cast<size_t>(t) * 1024] = static_cast<float>(t % 100) + 0.5f;
    return values;
}

TEST(PocketTtsStateEngineTest, PrefillFillsTheStateInBatchesAndGenerationAdvancesIt) {
    FakeStateModel fake;
    Engine engine(fake.make(), 2);
    engine.resetToZero();
    engine.prefill(rows(300), 300);
    // The 300 rows arrive as one full batch of 256 and a remainder of 44.
    EXPECT_EQ(*fake.prefillRows, (std::vector<int>{256, 44}));
    EXPECT_EQ(engine.position(), 300.0f);
    // An empty prefill makes no model call, so the recorded batch count stays at 2.
    engine.prefill({}, 0);
    EXPECT_EQ(fake.prefillRows->size(), 2u);

    const auto snapshot = engine.captureSnapshot();
    ASSERT_EQ(snapshot.kBuffers.size(), 2u);
    // Row 299 lands at position 299 of the first k buffer, and the v buffer at row 257 is expected
    // to hold the negated value -57.5.
    EXPECT_EQ(half(snapshot.kBuffers[0][299 * 1024]), 99.5f);
    EXPECT_EQ(half(snapshot.vBuffers[0][257 * 1024]), -57.5f);
    EXPECT_EQ(snapshot.position, 300.0f);

    const std::vector<float> sequence(32, 1.0f), noise(32, 0.25f);
    const auto [latent, eos] = engine.generateFrame(sequence, noise);
    ASSERT_EQ(latent.size(), 32u);
    EXPECT_FLOAT_EQ(latent[5], 301.25f);
    EXPECT_EQ(eos, -10.0f);
    EXPECT_EQ(engine.position(), 301.0f);

    // Restoring the snapshot undoes the frame, buffers and position alike.
    engine.reset(snapshot);
    EXPECT_EQ(engine.position(), 300.0f);
    EXPECT_EQ(engine.captureSnapshot().kBuffers, snapshot.kBuffers);

    // Room is checked for the whole call before any prediction.
    EXPECT_NE(quillet::test::processingFailure([&] { engine.prefill(rows(213), 213); }), "no error");
    EXPECT_EQ(fake.prefillRows->size(), 2u);
    EXPECT_EQ(engine.position(), 300.0f);
}

TEST(PocketTtsStateEngineTest, StateAndOutputFaultsAreNamed) {
    FakeStateModel wide;
    wide.stateType = ml::DataType::float32;
    Engine widened(wide.make(), 2);
    try {
        widened.resetToZero();
        FAIL() << "no error";
    } catch (const Engine::StateError& error) {
        EXPECT_EQ(error.kind(), Engine::StateError::Kind::unsupportedStateLayout);
        EXPECT_EQ(error.name(), "k_cache0");
    }

    FakeStateModel noEos;
    noEos.dropEos = true;
    Engine engine(noEos.make(), 2);
    try {
        engine.generateFrame(std::vector<float>(32), std::vector<float>(32));
        FAIL() << "no error";
    } catch (const Engine::StateError& error) {
        EXPECT_EQ(error.kind(), Engine::StateError::Kind::missingOutput);
        EXPECT_EQ(error.name(), "is_eos");
    }
    // The failed frame leaves the position where it was.
    EXPECT_EQ(engine.position(), 0.0f);

    // A snapshot of another size than the state.
    Engine::Fp16Snapshot small{{std::vector<uint16_t>(10), std::vector<uint16_t>(10)}, {std::vector<uint16_t>(10), std::vector<uint16_t>(10)}, 3};
    try {
        engine.reset(small);
        FAIL() << "no error";
    } catch (const Engine::StateError& error) {
        EXPECT_EQ(error.kind(), Engine::StateError::Kind::stateBufferMismatch);
        EXPECT_EQ(error.expected(), 10);
        // 524288 is the engine's buffer size per layer: 512 positions of 1024 values.
        EXPECT_EQ(error.actual(), 524288);
    }
}

// The position comes back from the model: a finite value far out of range must be refused, not cast.
TEST(PocketTtsStateEngineTest, APositionOutOfAnyRangeIsRefused) {
    // Each value is finite but lies outside any int range the position could be cast into; 3e9
    // exceeds a 32-bit int.
    for (const float reported : {1e30f, -1e30f, 3e9f}) {
        FakeStateModel fake;
        auto models = fake.make();
        models.prefill = ml::FunctionModel::make(models.prefill->description(), [reported](const ml::FeatureProvider&, ml::ModelState*) {
            ml::MultiArray next({1}, ml::DataType::float32);
            next.setValue(0, reported);
            return ml::FeatureProvider{{"new_position", next}};
        });
        Engine engine(models, 2);
        // The first prefill succeeds and stores the reported position, so only the calls that
        // start from it must fail.
        engine.prefill(rows(3), 3);
        EXPECT_NE(quillet::test::processingFailure([&] { engine.prefill(rows(1), 1); }), "no error") << reported;
        EXPECT_NE(quillet::test::processingFailure([&] { engine.generateFrame(std::vector<float>(32), std::vector<float>(32)); }),
                  "no error")
            << reported;
    }
}

TEST(PocketTtsStateEngineTest, VoiceSnapshotsBecomeHalfPrecisionBuffers) {
    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 3;
    for (int layer = 0; layer < 2; ++layer) {
        // Each layer holds k and then v, each cacheSeqLen rows of 1024, so 2 * 3 * 1024 = 6144
        // floats.
        std::vector<float> cache(2 * 3 * 1024);
        for (size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<float>(i % 1000) * 0.5f;
        voice.layers.push_back({cache, 125});
    }
    const auto snapshot = Engine::fp16Snapshot(voice, 2);
    ASSERT_EQ(snapshot.kBuffers.size(), 2u);
    EXPECT_EQ(snapshot.kBuffers[1].size(), 524288u);
    EXPECT_EQ(half(snapshot.kBuffers[1][999]), 499.5f);
    // The v buffer starts at float 3072, the first v row, whose value is (3072 % 1000) * 0.5 = 36.
    EXPECT_EQ(half(snapshot.vBuffers[0][0]), static_cast<float>(3072 % 1000) * 0.5f);
    // Rows past cacheSeqLen stay as zero bits.
    EXPECT_EQ(snapshot.vBuffers[0][3 * 1024], 0u);
    // The position comes from the layer offset 125, not from cacheSeqLen.
    EXPECT_EQ(snapshot.position, 125.0f);

    FakeStateModel fake;
    Engine engine(fake.make(), 2);
    engine.reset(snapshot);
    EXPECT_EQ(engine.position(), 125.0f);

    using quillet::test::processingFailure;
    EXPECT_EQ(processingFailure([&] { Engine::fp16Snapshot(voice, 6); }), "voice snapshot layer count 2 != model layer count 6");
    auto tooLong = voice;
    tooLong.cacheSeqLen = 513;
    EXPECT_EQ(processingFailure([&] { Engine::fp16Snapshot(tooLong, 2); }), "voice snapshot seqLen 513 exceeds capacity 512");
    auto shortLayer = voice;
    shortLayer.layers[1].cache.pop_back();
    EXPECT_EQ(processingFailure([&] { Engine::fp16Snapshot(shortLayer, 2); }), "voice snapshot layer 1 has 6143 floats, expected 6144");
}

}  // namespace
}  // namespace vocalith
