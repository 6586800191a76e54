/*
 * Drives `TdtDecoderV3::decodeWithTimings` with scripted prediction and joint networks whose
 * decisions depend on (frame, previous token). Both networks log what they were fed, so each test
 * asserts the exact frames visited and the tokens run through the predictor, not just the
 * transcript. `Decode` keeps one two-layer state across its calls, so a second `decode` continues
 * from the token and time jump the first one left. The tests cover duration-driven frame advances,
 * start-frame selection, per-frame and per-chunk limits, suppression before a global frame, the
 * last-window flush, confidence clamping, language hints over top-K outputs, malformed model
 * outputs, cancellation and decoder projection normalization.
 */
#include <cmath>
#include <stop_token>

#include <gtest/gtest.h>

#include "ScriptedTdtModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Vocalith/Shared/CancellationError.hpp"

using namespace vocalith;
using namespace vocalith::scripted;
using platform::ml::MultiArray;

namespace {

// The encoder outputs below are built with this hidden size so that it matches the config and the
// frame view accepts them.
constexpr int64_t hidden = 4;
// The blank id the scripts return. The frame traces rely on the default config treating it as
// blank.
constexpr int32_t blank = 8192;

// The third argument becomes `encoderHiddenSize`, which keeps the config in step with `hidden`.
ASRConfig configWith(TdtConfig tdt = TdtConfig::defaults()) { return ASRConfig(16000, tdt, hidden); }

// Every blank has probability 1. The bin chooses how far the decoder jumps: the flush test passes
// 4 to move four frames at a time.
JointStep blankStep(int32_t bin = 0) { return {blank, 1, bin}; }

// Decodes `frames` frames of one window with a fresh two-layer state unless one is given.
struct Decode {
    ScriptedTdtModels models;
    // This state persists between `decode` calls. Only the models and the state carry over, since
    // each call builds a new decoder.
    TdtDecoderState state{2};
    TdtHypothesis hypothesis;

    explicit Decode(ScriptedTdtModels::Script script, ScriptedTdtModels::TopK topK = ScriptedTdtModels::TopK::none)
        : models(hidden, std::move(script), topK) {}

    Decode& decode(int64_t frames, bool last = false, TdtConfig tdt = TdtConfig::defaults(), int64_t offset = 0,
                std::optional<int64_t> emitAfter = std::nullopt, std::optional<Language> language = std::nullopt,
                const TdtDecoderV3::Vocabulary* vocabulary = nullptr) {
        const TdtDecoderV3 decoder(configWith(tdt));
        // The frame count is passed both as the array's length and as the number of valid frames.
        // The `offset` is added to each emitted frame, so with an offset of 100, frame 2 is
        // reported as 102.
        hypothesis = decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(hidden, frames), frames, frames,
                                               *models.decoder, *models.joint, state, 0, last, offset, language,
                                               vocabulary, nullptr, emitAfter);
        return *this;
    }
};

}  // namespace

TEST(TdtDecoderV3Tests, FollowsDurationsThroughBlankRunsAndEmitsAtGlobalFrames) {
    Decode run([](int64_t frame, int64_t) { return frame == 2 ? JointStep{5, 0.75f, 2} : blankStep(); });
    run.decode(10, false, TdtConfig::defaults(), 100);
    const TdtHypothesis& h = run.hypothesis;
    EXPECT_EQ(h.ySequence, (std::vector<int64_t>{5}));
    EXPECT_EQ(h.timestamps, (std::vector<int64_t>{102}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int64_t>{2}));
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.75f}));
    EXPECT_FLOAT_EQ(h.score, 0.75f);
    // Blanks with bin 0 still advance one frame (0→1→2). The token at frame 2 with duration 2
    // jumps to 4, so frame 3 is never evaluated.
    EXPECT_EQ(*run.models.jointFrames, (std::vector<int64_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    // Primed from blank once, then run on the emitted token only; blank runs reuse the prepared step.
    EXPECT_EQ(*run.models.decoderTokens, (std::vector<int64_t>{blank, 5}));
    EXPECT_EQ(run.state.lastToken, 5);
    // The pass ends at frame 10 of a 10-frame window, so the carried jump is 10 − 10 = 0. The
    // later tests confirm the jump is the next frame minus the frame count.
    EXPECT_EQ(run.state.timeJump, 0);
    EXPECT_FALSE(run.state.predictorOutput);  // this call primed, so no cache outlives it
    // The value rises with each decoder run: it is 2 after the two runs recorded here and 3 after
    // the next window's single run.
    EXPECT_EQ(run.state.hiddenState.value(0), 2);  // the caller's arrays hold the network's writes

    // The next window starts from the carried token without priming, at frame 25 after a zero time jump.
    run.models.decoderTokens->clear();
    run.models.jointFrames->clear();
    // A carried jump of 0 with no adjustment starts the 30-frame window at frame 25, matching the
    // first `StartFrameRules` case.
    run.decode(30);
    EXPECT_EQ(run.models.jointFrames->front(), 25);
    EXPECT_EQ(run.models.decoderTokens->front(), 5);
    EXPECT_EQ(run.state.hiddenState.value(0), 3);
}

TEST(TdtDecoderV3Tests, StartFrameRules) {
    struct Case {
        std::optional<int64_t> timeJump;
        int64_t adjustment;
        std::optional<int64_t> override;
        std::optional<int64_t> firstFrame;  // none: decoding never starts
    };
    // The rules are checked case by case. Jump 0 starts at 25. Jump 3 with adjustment −5 lands on
    // frame 0. With no carried jump, the adjustment alone starts the pass (7). An override wins
    // (4). Jump 20 with adjustment 15 decodes nothing.
    const Case cases[]{{0, 0, std::nullopt, 25}, {3, -5, std::nullopt, 0}, {std::nullopt, 7, std::nullopt, 7},
                       {std::nullopt, 0, 4, 4},  {20, 15, std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        ScriptedTdtModels models(hidden, [](int64_t, int64_t) { return blankStep(); });
        TdtDecoderState state(2);
        state.timeJump = c.timeJump;
        const TdtHypothesis h = TdtDecoderV3(configWith()).decodeWithTimings(
            ScriptedTdtModels::encoderOutput(hidden, 30), 30, 30, *models.decoder, *models.joint, state,
            c.adjustment, false, 0, std::nullopt, nullptr, nullptr, std::nullopt, c.override);
        if (c.firstFrame) {
            ASSERT_FALSE(models.jointFrames->empty());
            EXPECT_EQ(models.jointFrames->front(), *c.firstFrame);
        } else {
            EXPECT_TRUE(models.jointFrames->empty());
            EXPECT_TRUE(models.decoderTokens->empty());
            // When the pass never starts, neither network runs and the carried jump is left
            // exactly as it came in.
            EXPECT_EQ(state.timeJump, c.timeJump);
        }
    }
}

TEST(TdtDecoderV3Tests, TooShortWindowLeavesStateUntouched) {
    ScriptedTdtModels models(hidden, [](int64_t, int64_t) { return JointStep{5, 1, 1}; });
    TdtDecoderState state(2);
    state.timeJump = 4;
    // A one-frame last window is too short to decode. No predictor priming happens, and neither
    // the time jump nor the last token changes.
    const TdtHypothesis h = TdtDecoderV3(configWith()).decodeWithTimings(
        ScriptedTdtModels::encoderOutput(hidden, 1), 1, 1, *models.decoder, *models.joint, state, 0, true, 0);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_TRUE(models.decoderTokens->empty());
    EXPECT_EQ(state.timeJump, 4);
    EXPECT_FALSE(state.lastToken);
}

TEST(TdtDecoderV3Tests, SameFrameEmissionsAndSymbolLimit) {
    // Frame 3 yields 7 then, fed 7, yields 8; both with duration bin 0.
    const auto script = [](int64_t frame, int64_t previous) {
        if (frame == 3 && previous == blank) return JointStep{7, 1, 0};
        if (frame == 3 && previous == 7) return JointStep{8, 1, 0};
        return blankStep();
    };
    Decode run(script);
    run.decode(8);
    EXPECT_EQ(run.hypothesis.ySequence, (std::vector<int64_t>{7, 8}));
    // Both tokens carry frame 3, since the second one was found without advancing.
    EXPECT_EQ(run.hypothesis.timestamps, (std::vector<int64_t>{3, 3}));
    // The second token at the same frame is given one frame so the decoder moves on.
    EXPECT_EQ(run.hypothesis.tokenDurations, (std::vector<int64_t>{0, 1}));

    // With one symbol per frame every emission forces an advance to min(lastFrame, t + duration + 1).
    Decode single([](int64_t frame, int64_t) { return frame == 2 ? JointStep{5, 1, 1} : blankStep(); });
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = 1;
    single.decode(10, false, tdt);
    EXPECT_EQ(single.hypothesis.ySequence, (std::vector<int64_t>{5}));
    // Frame 2 emits with bin 1. The forced advance goes to min(9, 2 + 1 + 1) = 4 instead of the
    // usual 3, so frame 3 is skipped.
    EXPECT_EQ(*single.models.jointFrames, (std::vector<int64_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
}

TEST(TdtDecoderV3Tests, ForcedAdvanceAtLastFrameDoesNotRepeatTheToken) {
    // A token of duration 0 at the last frame: with one symbol per frame the forced advance is clamped
    // to that same frame, which used to emit the token again and again up to the token limit.
    for (int64_t symbols : {1, 2, 10}) {
        Decode run([](int64_t frame, int64_t) { return frame == 9 ? JointStep{5, 1, 0} : blankStep(); });
        TdtConfig tdt;
        tdt.maxSymbolsPerStep = symbols;
        run.decode(10, false, tdt);
        EXPECT_EQ(run.hypothesis.ySequence, (std::vector<int64_t>{5})) << symbols;
        // Each symbol limit must end the pass normally, with a non-negative jump, rather than
        // running into the token limit, which leaves a negative jump.
        EXPECT_GE(run.state.timeJump.value_or(-1), 0) << symbols;
    }
}

TEST(TdtDecoderV3Tests, TokenLimitEndsThePassWithNegativeTimeJump) {
    Decode run([](int64_t, int64_t) { return JointStep{5, 1, 1}; });
    TdtConfig tdt;
    tdt.maxTokensPerChunk = 3;
    run.decode(10, false, tdt);
    // Frames 0, 1 and 2 each emit with duration 1, which fills the limit of three tokens.
    EXPECT_EQ(run.hypothesis.ySequence.size(), 3u);
    // The fourth token (frame 3, next frame 4) is not emitted; the pass ends there.
    EXPECT_EQ(run.state.timeJump, 4 - 10);
}

TEST(TdtDecoderV3Tests, TokensBeforeTheThresholdAreSuppressed) {
    Decode run([](int64_t frame, int64_t) {
        return frame == 5 ? JointStep{11, 1, 1} : frame == 12 ? JointStep{12, 1, 1} : blankStep();
    });
    // The offset is 90 and the threshold is 100. Token 11 at frame 5 is global frame 95, so it is
    // suppressed. Token 12 at frame 12 is global 102, so it is emitted.
    run.decode(20, false, TdtConfig::defaults(), 90, 100);
    EXPECT_EQ(run.hypothesis.suppressedTokens, (std::vector<int64_t>{11}));
    EXPECT_EQ(run.hypothesis.suppressedTimestamps, (std::vector<int64_t>{95}));
    EXPECT_EQ(run.hypothesis.ySequence, (std::vector<int64_t>{12}));
    EXPECT_EQ(run.hypothesis.timestamps, (std::vector<int64_t>{102}));
    // The suppressed token is still fed to the predictor, so later decisions follow it exactly as
    // if it had been emitted.
    EXPECT_EQ(*run.models.decoderTokens, (std::vector<int64_t>{blank, 11, 12}));
}

TEST(TdtDecoderV3Tests, TokenReachingPastTheWindowIsNotEmitted) {
    Decode run([](int64_t frame, int64_t) { return frame == 8 ? JointStep{5, 1, 3} : blankStep(); });
    run.decode(10);
    // Frame 8 with duration 3 reaches frame 11, past a 10-frame window. The token is held back and
    // the jump becomes 11 − 10 = 1.
    EXPECT_TRUE(run.hypothesis.ySequence.empty());
    EXPECT_EQ(run.state.timeJump, 1);
}

TEST(TdtDecoderV3Tests, LastWindowFlush) {
    // Blank everywhere: the flush stops after five blanks in a row; no time jump, no cache.
    Decode blanks([](int64_t, int64_t) { return blankStep(4); });
    blanks.decode(10, true);
    // The main pass visits 0, 4 and 8 with four-frame blanks. The remaining five calls belong to
    // the flush.
    EXPECT_EQ(*blanks.models.jointFrames, (std::vector<int64_t>{0, 4, 8, 9, 9, 8, 9, 9}));
    EXPECT_FALSE(blanks.state.timeJump);
    EXPECT_FALSE(blanks.state.predictorOutput);

    // Tokens at the last frame keep the flush going for its whole budget of ten joint calls.
    Decode tokens([](int64_t frame, int64_t) { return frame == 9 ? JointStep{6, 0.5f, 0} : blankStep(4); });
    tokens.decode(10, true);
    // Three calls in the main pass, then ten flush calls. Seven of those flush calls emit token 6
    // at frame 9.
    EXPECT_EQ(tokens.models.jointFrames->size(), 3u + 10u);
    EXPECT_EQ(tokens.hypothesis.ySequence, std::vector<int64_t>(7, 6));
    EXPECT_EQ(tokens.hypothesis.timestamps, std::vector<int64_t>(7, 9));
    EXPECT_EQ(tokens.state.lastToken, 6);
}

TEST(TdtDecoderV3Tests, PunctuationEndClearsTheBroughtInCache) {
    // A predictor output is placed in the state before decoding. Ending on 7883 must clear it,
    // while ending on 42 must leave it.
    for (const auto& [token, keepsCache] : {std::pair<int32_t, bool>{7883, false}, {42, true}}) {
        Decode run([token](int64_t frame, int64_t) { return frame == 1 ? JointStep{token, 1, 1} : blankStep(); });
        run.state.predictorOutput = MultiArray({1, 640, 1}, platform::ml::DataType::float32);
        run.decode(5);
        EXPECT_EQ(run.state.lastToken, token);
        EXPECT_EQ(run.state.predictorOutput.has_value(), keepsCache) << token;
    }
}

TEST(TdtDecoderV3Tests, ProbabilitiesAreClampedIntoConfidences) {
    // Non-finite probabilities become 0, and finite ones are clamped into [0, 1].
    for (const auto& [given, expected] : {std::pair<float, float>{NAN, 0}, {INFINITY, 0}, {1.5f, 1}, {-0.2f, 0}}) {
        Decode run([p = given](int64_t frame, int64_t) { return frame == 1 ? JointStep{5, p, 1} : blankStep(); });
        run.decode(4);
        EXPECT_EQ(run.hypothesis.tokenConfidences, (std::vector<float>{expected})) << given;
    }
}

TEST(TdtDecoderV3Tests, LanguageHintReplacesTokensOfAnotherScript) {
    const TdtDecoderV3::Vocabulary vocabulary{
        {10, "\u2581hello"}, {20, "\u2581\u043C\u0438\u0440"}, {506, "\u2581the"}, {21, "\u2581le"}};
    const auto script = [](int64_t frame, int64_t) {
        // Frame 1 offers top-K ids 10, 20 and 30 with logits 5, 4 and 1. Frame 2 offers 506, blank
        // and 21 with logits 3, 2 and 1. Later frames are blank.
        if (frame == 1) return JointStep{10, 0.9f, 1, {10, 20, 30}, {5, 4, 1}};
        if (frame == 2) return JointStep{506, 0.9f, 1, {506, blank, 21}, {3, 2, 1}};
        return JointStep{blank, 1, 0, {blank}, {1}};
    };
    Decode russian(script, ScriptedTdtModels::TopK::pair);
    russian.decode(4, false, TdtConfig::defaults(), 0, std::nullopt, Language(Language::Kind::russian), &vocabulary);
    ASSERT_EQ(russian.hypothesis.ySequence, (std::vector<int64_t>{20, 506}));  // no Cyrillic choice for frame 2
    // When 20 replaces 10, its confidence is a softmax over the top-K logits: e^(4−5) / (e^0 +
    // e^(4−5) + e^(1−5)). The kept token 506 retains its joint probability of 0.9.
    EXPECT_FLOAT_EQ(russian.hypothesis.tokenConfidences[0], std::exp(-1.0f) / (1 + std::exp(-1.0f) + std::exp(-4.0f)));
    EXPECT_FLOAT_EQ(russian.hypothesis.tokenConfidences[1], 0.9f);

    Decode french(script, ScriptedTdtModels::TopK::pair);
    french.decode(4, false, TdtConfig::defaults(), 0, std::nullopt, Language(Language::Kind::french), &vocabulary);
    ASSERT_EQ(french.hypothesis.ySequence, (std::vector<int64_t>{10, 21}));
    // When 21 replaces 506, its confidence is e^(1−3) / (1 + e^(−1) + e^(−2)), taken from frame
    // 2's logits 3, 2 and 1.
    EXPECT_FLOAT_EQ(french.hypothesis.tokenConfidences[1], std::exp(-2.0f) / (1 + std::exp(-1.0f) + std::exp(-2.0f)));

    Decode english(script, ScriptedTdtModels::TopK::pair);
    english.decode(4, false, TdtConfig::defaults(), 0, std::nullopt, Language(Language::Kind::english), &vocabulary);
    // With the English hint, both frames keep the joint's own choices.
    EXPECT_EQ(english.hypothesis.ySequence, (std::vector<int64_t>{10, 506}));

    // Without top-K outputs the hint is simply not applied; half a pair is an error.
    Decode plain(script);
    plain.decode(4, false, TdtConfig::defaults(), 0, std::nullopt, Language(Language::Kind::russian), &vocabulary);
    EXPECT_EQ(plain.hypothesis.ySequence, (std::vector<int64_t>{10, 506}));
    Decode half(script, ScriptedTdtModels::TopK::idsOnly);
    try {
        half.decode(4, false, TdtConfig::defaults(), 0, std::nullopt, Language(Language::Kind::russian), &vocabulary);
        FAIL() << "expected an error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
}

TEST(TdtDecoderV3Tests, BadModelOutputsAreProcessingFailures) {
    const auto expectFailure = [](const std::function<void()>& body, const std::string& message) {
        try {
            body();
            ADD_FAILURE() << "expected: " << message;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.message(), message);
        }
    };
    // Out-of-range bins in either direction are reported as processing failures, with the bad
    // index in the message.
    expectFailure([] { Decode([](int64_t, int64_t) { return JointStep{blank, 1, 5}; }).decode(4); },
                  "Duration bin index out of range: 5");
    expectFailure([] { Decode([](int64_t, int64_t) { return JointStep{blank, 1, -1}; }).decode(4); },
                  "Duration bin index out of range: -1");

    ScriptedTdtModels models(hidden, [](int64_t, int64_t) { return blankStep(); });
    TdtDecoderState state(2);
    const TdtDecoderV3 decoder(configWith());
    expectFailure([&] {
        // The encoder output has hidden size 8, but the config expects 4.
        decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(8, 10), 10, 10, *models.decoder, *models.joint, state, 0, false, 0);
    }, "Encoder hidden size mismatch: [1, 8, 10], expected 4");

    // A joint network that gives a decision without "token_id", and one whose token list is too long.
    using namespace platform::ml;
    ModelDescription partial = models.joint->description();
    // The first output of the scripted joint's description is removed, and the replacement network
    // never returns `token_id`.
    partial.outputs.erase(partial.outputs.begin());
    const auto missing = FunctionModel::make(partial, [](const FeatureProvider&, ModelState*) {
        return FeatureProvider{{"token_prob", MultiArray({1, 1, 1}, DataType::float32)},
                               {"duration", MultiArray({1, 1, 1}, DataType::int32)}};
    });
    expectFailure([&] {
        decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(hidden, 10), 10, 10, *models.decoder, *missing, state, 0, false, 0);
    }, "Joint decision output missing token_id");
    ModelDescription wide = models.joint->description();
    // Opening the last axis lets a two-element `token_id` pass the model layer, so the decoder's
    // own shape check is the one that rejects it.
    wide.outputs[0] = {"token_id", DataType::int32, {1, 1, 1}, {}, {{1, 1}, {1, 1}, {1, std::nullopt}}};
    const auto twoTokens = FunctionModel::make(wide, [](const FeatureProvider&, ModelState*) {
        return FeatureProvider{{"token_id", MultiArray({1, 1, 2}, DataType::int32)},
                               {"token_prob", MultiArray({1, 1, 1}, DataType::float32)},
                               {"duration", MultiArray({1, 1, 1}, DataType::int32)}};
    });
    expectFailure([&] {
        decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(hidden, 10), 10, 10, *models.decoder, *twoTokens, state, 0, false, 0);
    }, "Joint decision returned unexpected tensor shapes");

    // A description whose sizes multiply past 64 bits (to exactly 1 when they wrap) is refused with the model.
    ModelDescription absurd = models.joint->description();
    // The existing comment covers this case: 7 times this size wraps to 1 in 64 bits. `make` must
    // refuse it with `invalidBundle`.
    absurd.outputs[0].shape = {7, 0x6DB6DB6DB6DB6DB7};
    try {
        FunctionModel::make(absurd, [](const FeatureProvider&, ModelState*) { return FeatureProvider{}; });
        ADD_FAILURE() << "made";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle) << error.what();
    }
    // The largest a description may declare gets no output backing (gigabytes); the network's real output
    // then fails the model layer's own shape check.
    ModelDescription large = models.joint->description();
    large.outputs[0].shape = {1, 2147483647};
    const auto largeJoint = FunctionModel::make(large, [&](const FeatureProvider& inputs, ModelState*) {
        // The real scripted joint answers, so its [1, 1, 1] `token_id` conflicts with the declared
        // {1, 2147483647} and fails as `invalidOutput`.
        return models.joint->prediction(inputs);
    });
    try {
        decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(hidden, 10), 10, 10, *models.decoder, *largeJoint,
                                  state, 0, false, 0);
        ADD_FAILURE() << "no error";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidOutput) << error.what();
    }

    ModelDescription noProjection = models.decoder->description();
    // The decoder's first output, its projection, is removed. The replacement network only echoes
    // the hidden and cell states.
    noProjection.outputs.erase(noProjection.outputs.begin());
    const auto silentDecoder = FunctionModel::make(noProjection, [](const FeatureProvider& inputs, ModelState*) {
        return FeatureProvider{{"h_out", inputs.multiArray("h_in")}, {"c_out", inputs.multiArray("c_in")}};
    });
    // A fresh state has no carried token, so decoding primes the predictor immediately and reaches
    // the missing projection.
    TdtDecoderState fresh(2);
    expectFailure([&] {
        decoder.decodeWithTimings(ScriptedTdtModels::encoderOutput(hidden, 10), 10, 10, *silentDecoder, *models.joint, fresh, 0, false, 0);
    }, "Invalid decoder output");
}

TEST(TdtDecoderV3Tests, CancellationStopsTheDecode) {
    ScriptedTdtModels models(hidden, [](int64_t, int64_t) { return blankStep(); });
    TdtDecoderState state(2);
    std::stop_source source;
    source.request_stop();
    // The stop is requested before the call, so the decode throws `CancellationError` and never
    // writes a time jump.
    EXPECT_THROW(TdtDecoderV3(configWith()).decodeWithTimings(
                     ScriptedTdtModels::encoderOutput(hidden, 10), 10, 10, *models.decoder, *models.joint, state, 0,
                     true, 0, std::nullopt, nullptr, nullptr, std::nullopt, std::nullopt, source.get_token()),
                 CancellationError);
    EXPECT_FALSE(state.timeJump);
}

TEST(TdtModelInferenceTests, NormalizesDecoderProjections) {
    using namespace platform::ml;
    const auto projection = [](Shape shape) {
        MultiArray array(shape, DataType::float32);
        // Each element holds its own index, so any reordering would show up in the comparisons.
        for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, double(i));
        return array;
    };
    const MultiArray a = TdtModelInference::normalizeDecoderProjection(projection({1, 1, 640}));
    const MultiArray b = TdtModelInference::normalizeDecoderProjection(projection({1, 640, 1}));
    // A [1, 1, 640] projection is reshaped to [1, 640, 1] with its values in the same order.
    // Element 639 is still 639.
    EXPECT_EQ(a.shape(), (Shape{1, 640, 1}));
    EXPECT_EQ(a.toFloats(), b.toFloats());
    EXPECT_EQ(a.value(639), 639);

    const std::pair<MultiArray, std::string> failures[]{
        {projection({1, 2, 640}), "Decoder projection time axis must be 1: [1, 2, 640]"},
        {projection({2, 640, 1}), "Unsupported decoder batch dimension: 2"},
        {projection({1, 640}), "Invalid decoder projection rank: [1, 640]"},
        {projection({1, 1, 320}), "Decoder projection hidden size mismatch: [1, 1, 320]"},
        {MultiArray({1, 640, 1}, DataType::float16), "Unsupported decoder projection type: float16"},
    };
    for (const auto& [input, message] : failures) {
        try {
            TdtModelInference::normalizeDecoderProjection(input);
            ADD_FAILURE() << message;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
    try {
        // The second argument is a prepared step whose shape, 1x640x2, must match the normalized
        // projection.
        TdtModelInference::normalizeDecoderProjection(projection({1, 640, 1}), MultiArray({1, 640, 2}, DataType::float32));
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Prepared decoder step shape mismatch: 1x640x2");
    }
}
