/*
 * Drives the seven-stage legacy synthesizer against FakeLegacyChain, whose store hands out
 * scripted stage models, records in ran the stages that executed and in lookedUp the models
 * fetched, and lets during inject a fault at a chosen stage. Each test either checks the assembled
 * result or compares the exact KokoroAneError description, so these messages act as the contract.
 * The ran and lookedUp logs show where in the chain a failure stopped, including that input checks
 * happen before any model is touched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <unordered_map>

#include "KokoroAneFakeLegacyChain.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesizer.hpp"

using namespace vocalith;
namespace ml = platform::ml;
using Stage = KokoroAneStage::Kind;

namespace {

using namespace kokoro_test::legacy_chain;

// Three token ids give encoderTokens 3, and half128 fills both 128-length style vectors.
const std::vector<int32_t> ids{3, 14, 15};
const std::vector<float> half128(128, 0.25f);

// Returns the KokoroAneError description, or "no error" when nothing throws, so a comparison
// against expected text fails visibly; any other exception escapes the helper and fails the test.
template <class F>
std::string kokoroFailure(F&& body) {
    try {
        body();
    } catch (const KokoroAneError& error) {
        return error.errorDescription();
    }
    return "no error";
}

}  // namespace

TEST(KokoroAneSynthesizerTest, RunsTheSevenStagesIntoAResult) {
    FakeLegacyChain chain;
    const auto result = KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store());
    EXPECT_EQ(chain.ran, (std::vector<std::string>{"albert", "postAlbert", "alignment", "prosody", "noise",
                                                   "vocoder", "tail"}));
    // The fake durations {1, 3, 1} sum to the 5 acoustic frames, and 3000 samples over 5 frames is
    // 600 samples per frame at 24000 Hz.
    EXPECT_EQ(result.predictedDurations, (std::vector<int32_t>{1, 3, 1}));
    EXPECT_EQ(result.acousticFrames, 5);
    EXPECT_EQ(result.samples.size(), 3000u);
    EXPECT_EQ(result.samples.front(), 0.25f);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.encoderTokens, 3);
    EXPECT_EQ(result.inputIds, ids);
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(result.normalizedText, std::nullopt);
    EXPECT_EQ(result.phonemes, "");
    // On this route the timings for native source, decoder and generator stay zero, while the tail
    // stage still gets a timing.
    EXPECT_EQ(result.timings.nativeSource + result.timings.decoder + result.timings.generator, 0.0);
    EXPECT_GE(result.timings.tail, 0.0);
}

TEST(KokoroAneSynthesizerTest, RefusesBadStylesAndEmptyChunksBeforeAnyModel) {
    FakeLegacyChain chain;
    const std::vector<float> short127(127, 0.0f);
    EXPECT_EQ(kokoroFailure(
                  [&] { KokoroAneSynthesizer::synthesize(ids, short127, short127, 1.0f, chain.store()); }),
              "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
    EXPECT_EQ(kokoroFailure([&] {
                  KokoroAneSynthesizer::synthesize(ids, half128, std::vector<float>(129), 1.0f,
                                                   chain.store());
              }),
              "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
    // A chunk none of whose phonemes the vocabulary knows must not reach the models as empty tensors.
    EXPECT_EQ(
        kokoroFailure([&] { KokoroAneSynthesizer::synthesize({}, half128, half128, 1.0f, chain.store()); }),
        "KokoroAne input processing failed: no phoneme of the chunk is in the vocabulary");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(
        KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store(), stop.get_token()),
        CancellationError);
    // One chain served all four refused calls, so an empty lookup log shows that style lengths,
    // empty input and an already-stopped token are all checked before any model is fetched.
    EXPECT_TRUE(chain.lookedUp.empty());
}

TEST(KokoroAneSynthesizerTest, DurationRule) {
    // Each per-token value is rounded and clamped to 1...2000: 0.4 becomes 1, 2.5 becomes 3, 2600
    // becomes 2000 and -3 becomes 1, totalling 2005, which is over the cap.
    EXPECT_EQ(kokoroFailure([] {
                  KokoroAneSynthesizer::predictedDurations(std::vector<float>{0.4f, 2.5f, 2600.0f, -3.0f});
              }),
              "KokoroAne PostAlbert produced T_a=2005 frames > MAX_FRAMES=2000. Chunk the input.");
    // Huge finite values are clamped before they become integers.
    EXPECT_EQ(kokoroFailure([] {
                  // 1e30 clamps to 2000 and -1e30 to 1, so the total is 2001.
                  KokoroAneSynthesizer::predictedDurations(std::vector<float>{1e30f, -1e30f});
              }),
              "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
    // A total of exactly 2000 passes, because the cap rejects only totals above it.
    EXPECT_EQ(KokoroAneSynthesizer::predictedDurations(std::vector<float>{1998.0f, 0.2f, 1.0f}),
              (std::vector<int32_t>{1998, 1, 1}));

    FakeLegacyChain chain;
    // Inside synthesize the raw durations are checked for finiteness, so the NaN is reported as a
    // postAlbert fault rather than being rounded.
    chain.durations = {1.0f, NAN, 2600.0f};
    EXPECT_EQ(
        kokoroFailure([&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
        "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The model runtime "
        "mis-executed the "
        "model on this system.");
    // A duration model that predicts nothing would send empty tensors on.
    chain.durations = {};
    EXPECT_NE(
        kokoroFailure([&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
        "no error");
    // postAlbert being the last stage run shows that the empty prediction stopped the chain before
    // alignment.
    EXPECT_EQ(chain.ran.back(), "postAlbert");
}

TEST(KokoroAneSynthesizerTest, StageFailuresNameTheStage) {
    {
        FakeLegacyChain chain;
        // With the tail model removed, the first six stages run and then the lookup fails, naming
        // the model's file.
        chain.models.erase(Stage::tail);
        EXPECT_EQ(kokoroFailure(
                      [&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
                  "KokoroAne model 'KokoroTail_v2.mlmodelc' not loaded. Call initialize() first.");
        EXPECT_EQ(chain.ran.size(), 6u);
    }
    {
        FakeLegacyChain chain;
        chain.during = [](Stage stage) {
            // A plain std::runtime_error thrown inside a stage comes back wrapped with the stage
            // name and its message.
            if (stage == Stage::prosody) throw std::runtime_error("engine fault");
        };
        EXPECT_EQ(kokoroFailure(
                      [&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
                  "KokoroAne stage 'prosody' failed: engine fault");
    }
    {
        FakeLegacyChain chain;
        // The replacement alignment model returns only "en", so the missing "asr" output is
        // reported as an unexpected shape.
        chain.models[Stage::alignment] = chain.stage(Stage::alignment, {}, [](const ml::FeatureProvider&) {
            return ml::FeatureProvider{{"en", filled({1, 4, 5}, ml::DataType::float32, 1)}};
        });
        EXPECT_EQ(kokoroFailure(
                      [&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
                  "KokoroAne stage 'alignment' returned unexpected shape (expected MLMultiArray for 'asr', "
                  "got nil).");
    }
    {
        // Cancellation during a stage stops the chain at the next check, unwrapped.
        FakeLegacyChain chain;
        std::stop_source stop;
        // Stopping during alignment must leave alignment as the last stage run and must surface
        // CancellationError itself rather than a KokoroAneError.
        chain.during = [&](Stage stage) {
            if (stage == Stage::alignment) stop.request_stop();
        };
        EXPECT_THROW(
            KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store(), stop.get_token()),
            CancellationError);
        EXPECT_EQ(chain.ran.back(), "alignment");
    }
}
