/*
 * Drives the LuxTTS manager over fake models: its lifecycle, re-drawn passes with spurious pauses,
 * long texts spoken span by span, prompt checks, the phoneme and text entry points, and cleanup or
 * a stop that arrives mid-request. Each test builds an Engine that writes a fake model cache and a
 * 24000-sample prompt into a temporary folder. The fakes record every decoder call and vocoder
 * bucket. A test can set fakes.script to choose the audio each pass returns given its call index,
 * frame count and bucket, and this is how gaps, silence and side effects are put in.
 */
#include <gtest/gtest.h>

#include "LuxTtsFakeModels.hpp"
#include "LuxTtsG2pFixture.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsManager.hpp"

using namespace vocalith;
using luxtts_test::FakeModels;
using quillet::test::CaptureFd;
using quillet::test::TempDir;

namespace {

struct Engine {
    TempDir dir;
    FakeModels fakes;
    std::unique_ptr<LuxTtsManager> manager;
    std::filesystem::path prompt;

    // The manager gets the cache root, the "gpu" variant, no compute-unit override and the fakes'
    // loader. Passing false leaves it uninitialized so the lifecycle test can probe it.
    explicit Engine(bool initialize = true) {
        FakeModels::writeCache(dir / "luxtts");
        prompt = luxtts_test::writePrompt(dir / "prompt.wav", 24000);
        manager = std::make_unique<LuxTtsManager>(dir.path(), "gpu", std::nullopt, fakes.loader());
        if (initialize) manager->initialize();
    }
    // Seeds of the passes, read back from the starting noise each decoder run began with.
    std::vector<uint64_t> passSeeds(const std::vector<uint64_t>& candidates) const {
        // A decoder call with t == 0 is taken as the start of a pass. Its first noise values are
        // compared with startingNoise(4, seed) for each candidate. An unmatched pass is recorded
        // as UINT64_MAX, and if several candidates match, the last one wins.
        std::vector<uint64_t> seeds;
        for (const auto& call : fakes.decoderCalls) {
            if (call.t != 0.0f) continue;
            uint64_t found = UINT64_MAX;
            for (const uint64_t seed : candidates)
                if (LuxTtsSynthesizer::startingNoise(4, seed) == call.firstValues) found = seed;
            seeds.push_back(found);
        }
        return seeds;
    }
};

// Letter tokens (ids 10 ... 35) with a space (id 1) after every fifth.
std::vector<int> text(int count) {
    std::vector<int> ids;
    // For example, i = 0 gives 10, i = 5 gives 1 because 6 % 6 == 0, and i = 26 gives 10 again.
    for (int i = 0; i < count; ++i) ids.push_back((i + 1) % 6 == 0 ? 1 : 10 + i % 26);
    return ids;
}

// Returns the thrown LuxTtsError's description, or "no failure" if nothing was thrown. Any other
// exception type propagates and fails the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const LuxTtsError& error) {
        return error.description();
    }
    return "no failure";
}

// Candidates 0 to 399 cover the seeds the tests expect: 42, its re-draw successors, and the span
// seeds up to 234.
std::vector<uint64_t> seedRange() {
    std::vector<uint64_t> seeds;
    for (uint64_t s = 0; s < 400; ++s) seeds.push_back(s);
    return seeds;
}

}  // namespace

TEST(LuxTtsManagerTest, Lifecycle) {
    Engine engine(false);
    const std::string notInitialized = "LuxTTS is not initialized. Call initialize() first.";
    LuxTtsManager& manager = *engine.manager;
    EXPECT_FALSE(manager.isAvailable());
    // The arguments after the transcript are speed 1, seed 42, at most 3 re-draws and an extra
    // pause allowance of 0. These settings recur in the tests below.
    EXPECT_EQ(failure([&] { manager.synthesizeTokenIds(text(10), engine.prompt, text(10), 1, 42, 3, 0); }),
              notInitialized);
    EXPECT_EQ(failure([&] { manager.synthesizePhonemes("abc", engine.prompt, "abc", 1, 42, 3, 0); }),
              notInitialized);
    EXPECT_EQ(failure([&] { manager.synthesize("Hello.", engine.prompt, "Hi.", 1, 42, 3); }), notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    manager.initialize();
    // The count is the text encoder plus the decoder from the first call. The second initialize
    // added no load.
    EXPECT_EQ(engine.fakes.loads.size(), 2u);  // the second call returned at once
    // The prompt gives 94 frames for 10 transcript tokens, 9.4 per token, so 20 tokens give 94 ×
    // 20 / 10 = 188 frames.
    EXPECT_EQ(manager.synthesizeTokenIds(text(20), engine.prompt, text(10), 1, 42, 3, 0).generatedFrames,
              188);
    // After cleanup the manager refuses work, and a later initialize makes it usable again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failure([&] { manager.synthesizeTokenIds(text(10), engine.prompt, text(10), 1, 42, 3, 0); }),
              notInitialized);
    manager.initialize();
    EXPECT_NO_THROW(manager.synthesizeTokenIds(text(20), engine.prompt, text(10), 1, 42, 3, 0));
    // Each position is the middle of one of n equal parts: for n = 2 these are 0.5 / 2 and 1.5 /
    // 2. A count of zero or less yields no positions.
    EXPECT_EQ(LuxTtsManager::evenPausePositions(2), (std::vector<double>{0.25, 0.75}));
    EXPECT_TRUE(LuxTtsManager::evenPausePositions(0).empty());
    EXPECT_TRUE(LuxTtsManager::evenPausePositions(-3).empty());
}

TEST(LuxTtsManagerTest, RedrawsKeepTheCleanestPass) {
    struct Case {
        std::function<int(int)> gapsOfCall;
        int maxRedraws, extraAllowance;
        int passes, redraws, residual;
        std::vector<uint64_t> seeds;
    };
    // Read each case as: gaps per call, maximum re-draws, extra allowance, then the expected
    // passes, re-draws, residual pauses and seeds. Each re-draw adds 1 to the seed. A clean pass
    // stops the loop (second case). Otherwise every re-draw is spent and the pass with the fewest
    // gaps is kept (third case keeps 1). Zero re-draws allowed keeps the first pass. An allowance
    // of 2 accepts both gaps without a re-draw.
    const std::vector<Case> cases = {
        {[](int) { return 2; }, 3, 0, 4, 3, 2, {42, 43, 44, 45}},
        {[](int call) { return call == 0 ? 2 : 0; }, 3, 0, 2, 1, 0, {42, 43}},
        {[](int call) { return call == 0 ? 2 : 1; }, 3, 0, 4, 3, 1, {42, 43, 44, 45}},
        {[](int) { return 2; }, 0, 0, 1, 0, 2, {42}},
        {[](int) { return 2; }, 3, 2, 1, 0, 0, {42}},
    };
    for (const Case& c : cases) {
        Engine engine;
        engine.fakes.script = [&](int call, int frames, int) {
            // A pass that produced frames F returns (F − 1) × 512 samples. For 188 frames that is
            // the 187 × 512 checked below.
            return FakeModels::withGaps((frames - 1) * 512, c.gapsOfCall(call));
        };
        CaptureFd capture;
        const auto result = engine.manager->synthesizeTokenIds(text(20), engine.prompt, text(10), 1, 42,
                                                               c.maxRedraws, c.extraAllowance);
        const std::string log = capture.finish();
        EXPECT_EQ(static_cast<int>(engine.fakes.vocoderBuckets.size()), c.passes);
        EXPECT_EQ(result.redraws, c.redraws);
        EXPECT_EQ(result.residualPauses, c.residual);
        EXPECT_EQ(engine.passSeeds(seedRange()), c.seeds);
        const bool warned =
            log.find("LuxTTS span 1/1: " + std::to_string(c.residual) + " spurious pause(s) remain after " +
                     std::to_string(c.redraws) + " re-draws; keeping the cleanest pass") != std::string::npos;
        // The warning appears only when re-draws were spent and pauses remain, so the fourth case,
        // with no re-draws allowed, logs nothing.
        EXPECT_EQ(warned, c.redraws > 0 && c.residual > 0) << log;
        // One span: the pass's own audio, untrimmed.
        EXPECT_EQ(result.samples.size(), 187u * 512u);
    }
}

// 150 tokens at 9.4 prompt frames per token are spoken in four spans of at most 49 tokens, each span
// conditioned on the one before it and spliced with 30 ms crossfades after trimming leading silence.
TEST(LuxTtsManagerTest, LongTextsAreSpokenSpanBySpan) {
    Engine engine;
    std::vector<int> generated;
    engine.fakes.script = [&](int, int frames, int bucket) {
        generated.push_back(frames);
        // 200 ms of silence before the speech: later spans are trimmed to 30 ms of it.
        std::vector<float> audio(9600, 0.0f);
        const auto voiced = FakeModels::tone(bucket * 512 - 9600);
        audio.insert(audio.end(), voiced.begin(), voiced.end());
        return audio;
    };
    const auto result = engine.manager->synthesizeTokenIds(text(150), engine.prompt, text(10), 1, 42, 3, 0);
    ASSERT_EQ(generated.size(), 4u);
    // Successive spans start from seeds 64 apart.
    EXPECT_EQ(engine.passSeeds(seedRange()), (std::vector<uint64_t>{42, 106, 170, 234}));
    int sum = 0;
    size_t expectedLength = 0;
    for (size_t k = 0; k < generated.size(); ++k) {
        sum += generated[k];
        // Each span adds (frames − 1) × 512 samples. From the second span on, 9600 − 1440 = 8160
        // samples of leading silence are trimmed. Each of the three splices then overlaps 1440
        // samples, and the next line removes those.
        expectedLength += static_cast<size_t>(generated[k] - 1) * 512 - (k > 0 ? 8160 : 0);
    }
    expectedLength -= 1440 * 3;
    EXPECT_EQ(result.samples.size(), expectedLength);
    // 94 prompt frames match the mel frame count for 24000 samples, floor((24000 + 128) / 256).
    EXPECT_EQ(result.promptFrames, 94);
    EXPECT_EQ(result.generatedFrames, sum);
    EXPECT_EQ(result.featuresLength, 94 + sum);
    // The second span's prompt is the first span's audio: exactly its generated frames.
    std::vector<int> framesOfPasses;
    for (const auto& call : engine.fakes.decoderCalls)
        if (call.t == 0.0f) framesOfPasses.push_back(call.frames);
    ASSERT_EQ(framesOfPasses.size(), 4u);
    EXPECT_EQ(framesOfPasses[1], generated[0] + generated[1]);
}

// The first four passes all carry gaps, so span 1 spends seeds 42 to 45 and keeps 2 residual
// pauses. The later spans still start at 106, 170 and 234, so re-draws do not shift span seeds.
TEST(LuxTtsManagerTest, RedrawSeedsAcrossSpans) {
    Engine engine;
    engine.fakes.script = [&](int call, int frames, int bucket) {
        return call < 4 ? FakeModels::withGaps((frames - 1) * 512, 2) : FakeModels::tone(bucket * 512);
    };
    const auto result = engine.manager->synthesizeTokenIds(text(150), engine.prompt, text(10), 1, 42, 3, 0);
    EXPECT_EQ(engine.passSeeds(seedRange()), (std::vector<uint64_t>{42, 43, 44, 45, 106, 170, 234}));
    EXPECT_EQ(result.redraws, 3);
    EXPECT_EQ(result.residualPauses, 2);
}

TEST(LuxTtsManagerTest, PromptsAndPlans) {
    Engine engine;
    LuxTtsManager& manager = *engine.manager;
    // 300 frames for 20 transcript tokens is not a plausible speaking rate.
    const auto slow = luxtts_test::writePrompt(engine.dir / "slow.wav", 300 * 256);
    // 300 × 256 samples give 300 frames for 20 tokens, 15.0 per token, above the plausible 12. The
    // request fails before any pass runs.
    EXPECT_EQ(failure([&] { manager.synthesizeTokenIds(text(40), slow, text(20), 1, 42, 3, 0); }),
              "LuxTTS input exceeds the fixed model shape bucket: prompt yields 15.0 mel frames per token "
              "(plausible "
              "\u2264 12) at speed 1.0, leaving spans of 31 tokens (minimum 8); trim prompt silence or check "
              "that the "
              "transcript matches the clip");
    const std::string missing = (engine.dir / "absent.wav").string();
    // Only the prefix is compared, since the loader's own message follows it. rfind at position 0
    // tests for that prefix.
    EXPECT_EQ(failure([&] {
                  manager.synthesizeTokenIds(text(20), engine.dir / "absent.wav", text(10), 1, 42, 3, 0);
              }).rfind("LuxTTS prompt audio invalid: cannot load " + missing + ": ", 0),
              0u);
    {
        CaptureFd capture;
        const auto longPrompt = luxtts_test::writePrompt(engine.dir / "long.wav", 6 * 24000);
        // The 6 s prompt warns and the exactly 5 s prompt does not, so only prompts longer than 5
        // s trigger the warning.
        manager.synthesizeTokenIds(text(20), longPrompt, text(60), 1, 42, 0, 0);
        const auto fivePrompt = luxtts_test::writePrompt(engine.dir / "five.wav", 5 * 24000);
        manager.synthesizeTokenIds(text(20), fivePrompt, text(60), 1, 42, 0, 0);
        const std::string log = capture.finish();
        const std::string warning =
            "LuxTTS prompt is 6.0 s; only the first 5.0 s condition the model while the whole "
            "transcript sets the duration ratio \u2014 trim the clip and transcript to match";
        EXPECT_NE(log.find(warning), std::string::npos) << log;
        EXPECT_EQ(log.find("LuxTTS prompt is 5.0 s"), std::string::npos) << log;
    }
    // 102 tokens that fit are one pass; 103 always go through the plan.
    engine.fakes.vocoderBuckets.clear();
    // Re-draws are off, so each vocoder bucket recorded is one pass or span. 103 tokens produce
    // two.
    manager.synthesizeTokenIds(text(102), engine.prompt, text(30), 1, 42, 0, 0);
    EXPECT_EQ(engine.fakes.vocoderBuckets.size(), 1u);
    engine.fakes.vocoderBuckets.clear();
    manager.synthesizeTokenIds(text(103), engine.prompt, text(30), 1, 42, 0, 0);
    EXPECT_EQ(engine.fakes.vocoderBuckets.size(), 2u);
    // An empty text reaches the pass, which reports it.
    EXPECT_EQ(failure([&] { manager.synthesizeTokenIds({}, engine.prompt, text(10), 1, 42, 3, 0); }),
              "LuxTTS tokenizer failure: text produced no tokens");
    // A stop requested before the call throws CancellationError even though nothing has started.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(manager.synthesizeTokenIds(text(20), engine.prompt, text(10), 1, 42, 3, 0, stop.get_token()),
                 CancellationError);
}

TEST(LuxTtsManagerTest, PhonemeAndTextForms) {
    Engine engine;
    // "abc, def" is eight tokens with one comma: one pause is expected, two are re-drawn.
    engine.fakes.script = [&](int call, int frames, int) {
        return FakeModels::withGaps((frames - 1) * 512, call == 0 ? 2 : 1);
    };
    const auto phonemes =
        engine.manager->synthesizePhonemes("abc, def", engine.prompt, "abcdefghij", 1, 42, 3, 0);
    EXPECT_EQ(phonemes.generatedFrames, 76);
    EXPECT_EQ(phonemes.redraws, 1);
    EXPECT_EQ(phonemes.residualPauses, 0);

    const auto g2p = luxtts_test::bundledG2p();
    // The rest needs the bundled lexicon and is skipped when it is missing.
    SKIP_WITHOUT_LEXICON(g2p);
    // With no script, the fakes produce their default audio.
    engine.fakes.script = nullptr;
    // The fixture's token table holds plain letters only; the IPA symbols outside it are dropped.
    const auto spoken = engine.manager->synthesize("Let me read this (twice) to you.", engine.prompt,
                                                   "This is my own voice speaking now.", 1, 42, 3);
    EXPECT_GT(spoken.generatedFrames, 0);
    EXPECT_FALSE(spoken.samples.empty());
    EXPECT_EQ(failure([&] { engine.manager->synthesize("", engine.prompt, "This is my voice.", 1, 42, 3); }),
              "LuxTTS tokenizer failure: text produced no tokens");
}

// A cleanup while a request runs unloads the models the request shares: its next pass reports it.
TEST(LuxTtsManagerTest, CleanupDuringARequest) {
    Engine engine;
    engine.fakes.script = [&](int call, int, int bucket) {
        // Cleanup runs inside the first pass of a 150-token request, so the following span's pass
        // finds the models unloaded. One vocoder call is all that happens.
        if (call == 0) engine.manager->cleanup();
        return FakeModels::tone(bucket * 512);
    };
    EXPECT_EQ(
        failure([&] { engine.manager->synthesizeTokenIds(text(150), engine.prompt, text(10), 1, 42, 3, 0); }),
        "LuxTTS is not initialized. Call initialize() first.");
    EXPECT_FALSE(engine.manager->isAvailable());
    EXPECT_EQ(engine.fakes.vocoderBuckets.size(), 1u);
}

// A stop requested while a pass runs ends the request before the next pass, re-draw or span.
TEST(LuxTtsManagerTest, StopDuringARequest) {
    Engine engine;
    std::stop_source stop;
    for (const int count : {20, 150}) {
        engine.fakes.vocoderBuckets.clear();
        // A stop_source cannot be un-requested, so each round gets a fresh one. The script
        // captures stop by reference and so sees the new source.
        stop = std::stop_source();
        engine.fakes.script = [&](int, int frames, int) {
            stop.request_stop();
            // The 3 gaps would normally trigger re-draws, and 150 tokens would normally need more
            // spans. A single vocoder call shows that both were cut off.
            return FakeModels::withGaps((frames - 1) * 512, 3);
        };
        EXPECT_THROW(engine.manager->synthesizeTokenIds(text(count), engine.prompt, text(10), 1, 42, 3, 0,
                                                        stop.get_token()),
                     CancellationError);
        EXPECT_EQ(engine.fakes.vocoderBuckets.size(), 1u) << count;
    }
    // The manager stays usable.
    engine.fakes.script = nullptr;
    EXPECT_FALSE(
        engine.manager->synthesizeTokenIds(text(20), engine.prompt, text(10), 1, 42, 0, 0).samples.empty());
}
