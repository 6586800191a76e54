/*
 * Tests for CtcKeywordSpotter: spotting vocabulary terms in given log-probability matrices, the
 * window-bounded search, log-softmax with a blank bias, and the whole audio path through mel and
 * encoder models built as functions. Helpers build small frame matrices and terms. ScriptedModels
 * makes an encoder whose logits copy the sample at each frame's start, so a test can tell which
 * samples any output frame stands for, even after overlapping windows are joined. Other tests
 * build one-off models inline to check mel_length handling, output layouts, overlap averaging and
 * the refusal of oversized outputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PassThroughMelModel.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
// Log of probability zero: the score of a search that finds nothing, and an entry no path can use.
constexpr float kNo = -std::numeric_limits<float>::infinity();
using Frames = std::vector<std::vector<float>>;

// Frames over ids 0 (blank), 1, 2, 3: the blank at 0 and every token at `floor`, except the frames where
// a token is given, which have that token at 0 and the blank at `floor`.
Frames spotterFrames(size_t count, const std::map<size_t, int64_t>& tokens, float floor = -10.0f) {
    // Each frame defaults to a certain blank (log 1 = 0) with every token at `floor`; for example
    // spotterFrames(3, {{1, 2}}) gives {0, -10, -10, -10}, {-10, -10, 0, -10}, {0, -10, -10, -10}.
    Frames result(count, std::vector<float>{0.0f, floor, floor, floor});
    for (const auto& [frame, id] : tokens) {
        // The blank drops in a given frame so the token there is the only likely entry.
        result[frame][0] = floor;
        result[frame][static_cast<size_t>(id)] = 0.0f;
    }
    return result;
}

// Plain token ids go fourth and CTC ids fifth; the two middle arguments stay empty.
CustomVocabularyTerm term(const std::string& text, std::optional<std::vector<int64_t>> ctcIds,
                          std::optional<std::vector<int64_t>> ids = std::nullopt) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::move(ids), std::move(ctcIds));
}

// Built from empty CtcModels, so it can only work on log-probabilities it is given; running it on
// audio throws ASRError.
CtcKeywordSpotter spotterWithoutModels() { return CtcKeywordSpotter(CtcModels{}, 0); }

// A mel model that passes the audio through as features, and an encoder whose frame t (800 samples
// each, 300 per window) has logits [0, s, 0] with s the sample at the frame's start. Its output layout is
// chosen per test.
struct ScriptedModels {
    // rank3Raw and rank3Plain lay logits out as [1, F, V] under the raw and plain output names,
    // rank4Raw as [1, V, 1, F], rank2 as [F, V], and none uses a name the spotter does not look
    // for.
    enum class Output { rank3Raw, rank4Raw, rank3Plain, rank2, none };
    static CtcModels make(Output output, std::vector<ml::Shape>* encoderInputs = nullptr) {
        CtcModels models;
        models.melSpectrogram = test::passThroughMelModel();
        // When asked, the encoder records every mel_length it is given, one per window.
        models.encoder = ml::FunctionModel::make(test::scriptedEncoderDescription(), [output, encoderInputs](const ml::FeatureProvider& inputs,
                                                                                ml::ModelState*) {
            const auto features = inputs.multiArray("melspectrogram_features");
            if (encoderInputs) encoderInputs->push_back({inputs.multiArray("mel_length").data<int32_t>()[0]});
            const float* audio = features.data<float>();
            // 300 frames of 800 samples cover one 240000-sample window; three ids per frame.
            constexpr int64_t F = 300, V = 3;
            ml::MultiArray logits(output == Output::rank4Raw ? ml::Shape{1, V, 1, F}
                                  : output == Output::rank2  ? ml::Shape{F, V}
                                                             : ml::Shape{1, F, V},
                                  ml::DataType::float32);
            for (int64_t t = 0; t < F; ++t) {
                // Id 1's logit at frame t: in the [1, V, 1, F] layout that is element (0, 1, 0, t)
                // = 1 * F + t, otherwise row t, column 1 = t * V + 1.
                const int64_t index = output == Output::rank4Raw ? V * 0 + 1 * F + t : t * V + 1;
                // Ids 0 and 2 stay at logit 0, so after log-softmax the gap between id 1 and the
                // blank is exactly this sample.
                logits.data<float>()[index] = audio[t * 800];
            }
            switch (output) {
            case Output::rank3Plain: return ml::FeatureProvider{{"ctc_head_output", logits}};
            case Output::none: return ml::FeatureProvider{{"something_else", logits}};
            default: return ml::FeatureProvider{{"ctc_head_raw_output", logits}};
            }
        });
        return models;
    }
};

}  // namespace

TEST(CtcKeywordSpotterTests, SpotsTermsInGivenLogProbabilities) {
    // "alpha" = [1, 2] at frames 2-3 and again at 7-8; "beta" = [3] nowhere.
    const auto matrix = spotterFrames(10, {{2, 1}, {3, 2}, {7, 1}, {8, 2}});
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {term("alpha", std::vector<int64_t>{1, 2}, std::vector<int64_t>{3}),
                        term("beta", std::vector<int64_t>{3}), term("ab", std::vector<int64_t>{1, 2}),
                        term("gamma", std::nullopt, std::vector<int64_t>{1, 2}), term("delta", std::vector<int64_t>{})};
    // Frame duration 0.08 s and a -5 floor; "beta" scores -10 per token and falls below it.
    const auto result = spotterWithoutModels().spotKeywordsFromLogProbs(matrix, 0.08, vocabulary, -5.0f);
    ASSERT_EQ(result.detections.size(), 4u);
    // Present twice, by its CTC ids; the short term and the one without ids are skipped, and "gamma"
    // falls back to its plain token ids.
    EXPECT_EQ(result.detections[0].term.text, "alpha");
    // End frames are exclusive: the match over frames 2 and 3 ends at 4, and times are frames ×
    // 0.08, so 0.16 to 0.32.
    EXPECT_EQ(result.detections[0].startFrame, 2);
    EXPECT_EQ(result.detections[0].endFrame, 4);
    EXPECT_DOUBLE_EQ(result.detections[0].startTime, 2 * 0.08);
    EXPECT_DOUBLE_EQ(result.detections[0].endTime, 4 * 0.08);
    EXPECT_EQ(result.detections[0].score, 0.0f);
    EXPECT_EQ(result.detections[0].totalFrames, 10);
    EXPECT_EQ(result.detections[1].startFrame, 7);
    EXPECT_EQ(result.detections[2].term.text, "gamma");
    EXPECT_EQ(result.detections[3].term.text, "gamma");
    // The given matrix comes back unchanged as the result's log-probabilities.
    EXPECT_EQ(result.logProbs, matrix);
    EXPECT_EQ(result.totalFrames, 10);

    // With no frames there is nothing to time, so the frame duration is 0.
    const auto empty = spotterWithoutModels().spotKeywordsFromLogProbs({}, 0.08, vocabulary, std::nullopt);
    EXPECT_TRUE(empty.detections.empty());
    EXPECT_EQ(empty.frameDuration, 0.0);
}

TEST(CtcKeywordSpotterTests, ThresholdRelaxesPerTokenBeyondThree) {
    // Every token of both terms sits at -11 in its frame: a per-token score of -11.
    Frames matrix(8, std::vector<float>{0.0f, -20.0f, -20.0f, -20.0f});
    for (size_t t = 0; t < 5; ++t) matrix[t] = {-20.0f, -20.0f, -20.0f, -20.0f};
    const std::vector<int64_t> fiveIds = {1, 2, 1, 2, 1};
    // Frames 0-4 hold the five-id term token by token; the blank-certain frames 5-7 let its
    // alignment close at no cost.
    for (size_t t = 0; t < 5; ++t) matrix[t][static_cast<size_t>(fiveIds[t])] = -11.0f;
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {term("five", fiveIds), term("three", std::vector<int64_t>{1, 2, 1})};
    const auto spotter = spotterWithoutModels();
    // With -10: the five-id term is held to -12 and found; the three-id term to -10 and not.
    const auto given = spotter.spotKeywordsFromLogProbs(matrix, 0.08, vocabulary, -10.0f);
    ASSERT_EQ(given.detections.size(), 1u);
    EXPECT_EQ(given.detections[0].term.text, "five");
    EXPECT_FLOAT_EQ(given.detections[0].score, -11.0f);
    // Without a minimum, -15 for every term.
    EXPECT_EQ(spotter.spotKeywordsFromLogProbs(matrix, 0.08, vocabulary, std::nullopt).detections.size(), 2u);
}

TEST(CtcKeywordSpotterTests, ConstrainedSearchStaysInsideItsWindow) {
    const auto matrix = spotterFrames(10, {{2, 1}, {3, 2}, {7, 1}, {8, 2}});
    const auto spotter = spotterWithoutModels();
    // The search stays inside frames [5, 10), so only the second match, 7-8, is found.
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, {1, 2}, 5, 10), (CtcDPAlgorithm::Occurrence{0.0f, 7, 9}));
    // A start before frame 0 is clamped, and the first match, 2-3, is found.
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, {1, 2}, -5, 5), (CtcDPAlgorithm::Occurrence{0.0f, 2, 4}));
    // A window wholly past the 10 frames finds nothing and reports an empty span at its start.
    const auto none = spotter.ctcWordSpotConstrained(matrix, {1, 2}, 12, 20);
    EXPECT_EQ(none.score, kNo);
    EXPECT_EQ(none.startFrame, 12);
    EXPECT_EQ(none.endFrame, 12);
    // Two frames cannot hold three ids, two of them the same, so no alignment exists.
    EXPECT_EQ(spotter.ctcWordSpotConstrained(matrix, {1, 2, 1}, 4, 6).score, kNo);
    // Only a partial match inside the window: its score is still the best there.
    EXPECT_FLOAT_EQ(spotter.ctcWordSpotConstrained(matrix, {1, 2}, 3, 7).score, -10.0f);
}

TEST(CtcKeywordSpotterTests, LogSoftmaxNormalisesAndBiasesTheBlank) {
    const Frames logits = {{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f}};
    // Temperature 1 and no bias give a plain log-softmax per row.
    const auto plain = CtcKeywordSpotter::applyLogSoftmax(logits, 0, 1.0f, 0.0f);
    float sum = 0;
    for (float value : plain[0]) sum += std::exp(value);
    EXPECT_NEAR(sum, 1.0f, 1e-6);
    EXPECT_TRUE(plain[1].empty());
    // Two equal logits each get a probability of one half.
    EXPECT_FLOAT_EQ(plain[2][0], -std::log(2.0f));
    const auto biased = CtcKeywordSpotter::applyLogSoftmax(logits, 0, 1.0f, 0.5f);
    // The bias is subtracted from the blank's log-probability only, after normalising, so the row
    // no longer sums to one.
    EXPECT_FLOAT_EQ(biased[0][0], plain[0][0] - 0.5f);
    EXPECT_EQ(biased[0][1], plain[0][1]);
    // Blank id 3 lies past every row, so the bias touches nothing.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(logits, 3, 1.0f, 0.5f), plain);
    // Logits are divided by the temperature first: {2, 4} at 2 equals {1, 2} at 1.
    const auto hot = CtcKeywordSpotter::applyLogSoftmax({{2.0f, 4.0f}}, 0, 2.0f, 0.0f);
    EXPECT_FLOAT_EQ(hot[0][0], CtcKeywordSpotter::applyLogSoftmax({{1.0f, 2.0f}}, 0, 1.0f, 0.0f)[0][0]);
}

TEST(CtcKeywordSpotterTests, ShortAudioIsOneTrimmedWindow) {
    std::vector<ml::Shape> melLengths;
    const CtcKeywordSpotter spotter(ScriptedModels::make(ScriptedModels::Output::rank3Raw, &melLengths), 0);
    std::vector<float> audio(1700, 0.0f);
    audio[800] = 5.0f;  // frame 1 favours token 1
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {term("one", std::vector<int64_t>{1})};
    const auto result = spotter.spotKeywordsWithLogProbs(audio, vocabulary, -1.0f);
    // 1700 samples of 800 per frame: three frames kept.
    EXPECT_EQ(result.totalFrames, 3);
    // Short audio spreads its own duration over the kept frames: 1700 samples at 16 kHz over 3
    // frames, not the 0.05 s a full frame lasts.
    EXPECT_DOUBLE_EQ(result.frameDuration, 1700.0 / 3 / 16000);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].startFrame, 1);
    EXPECT_EQ(result.detections[0].endFrame, 2);
    // The mel length is the features' last dimension when the model gives none.
    EXPECT_EQ(melLengths, (std::vector<ml::Shape>{{240000}}));

    // No audio gives no frames.
    EXPECT_TRUE(spotter.spotKeywordsWithLogProbs({}, vocabulary).logProbs.empty());
    const CtcKeywordSpotter tiny(ScriptedModels::make(ScriptedModels::Output::rank3Raw), 0);
    // Frames round up, so 100 samples still make one.
    EXPECT_EQ(tiny.spotKeywordsWithLogProbs(std::vector<float>(100, 0.0f), vocabulary).totalFrames, 1);
}

TEST(CtcKeywordSpotterTests, OutputLayoutsAndMissingOutputs) {
    // Exactly one window; frame t carries t % 7, so a layout read in the wrong order would shuffle
    // the differences.
    std::vector<float> audio(240000, 0.0f);
    for (int64_t t = 0; t < 300; ++t) audio[static_cast<size_t>(t * 800)] = static_cast<float>(t % 7);
    const CustomVocabularyContext vocabulary;
    const auto run = [&](ScriptedModels::Output output) {
        return CtcKeywordSpotter(ScriptedModels::make(output), 0).spotKeywordsWithLogProbs(audio, vocabulary).logProbs;
    };
    const auto rank3 = run(ScriptedModels::Output::rank3Raw);
    ASSERT_EQ(rank3.size(), 300u);
    EXPECT_EQ(run(ScriptedModels::Output::rank4Raw), rank3);
    EXPECT_EQ(run(ScriptedModels::Output::rank3Plain), rank3);
    // Frame 5 carries 5 % 7 = 5 in every layout.
    EXPECT_FLOAT_EQ(rank3[5][1] - rank3[5][0], 5.0f);

    const auto failure = [&](ScriptedModels::Output output) {
        try {
            run(output);
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            return error.message();
        }
        return std::string("succeeded");
    };
    // A rank-2 output is refused rather than guessed at, with its shape in the message.
    EXPECT_EQ(failure(ScriptedModels::Output::rank2), "Unexpected CTC output rank: [300, 3]");
    EXPECT_EQ(failure(ScriptedModels::Output::none),
              "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
}

TEST(CtcKeywordSpotterTests, MelLengthReachesTheEncoderOrFailsTheWindow) {
    struct Case {
        const char* name;
        std::optional<ml::Shape> features;
        std::optional<float> melLength;
        std::string expected;  // the encoder's mel_length, or the failure
    };
    const std::vector<Case> cases = {
        {"given", ml::Shape{1, 80, 40}, 12.0f, "12"},
        {"rank 4 wins", ml::Shape{1, 1, 37, 5}, 99.0f, "37"},
        {"last dimension", ml::Shape{1, 80, 40}, std::nullopt, "40"},
        {"zero", ml::Shape{1, 80, 40}, 0.0f, "Invalid mel_length for CTC encoder input"},
        {"not finite", ml::Shape{1, 80, 40}, std::numeric_limits<float>::quiet_NaN(), "Invalid mel_length for CTC encoder input"},
        {"no features", std::nullopt, 12.0f, "Missing melspectrogram_features from CTC MelSpectrogram model"},
    };
    // Each case builds its own models; the expectation holds either the mel_length the encoder saw
    // or the error message, so a case that fails the wrong way mismatches.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ml::ModelDescription description;
        // The encoder declares mel_length as int32 [1], so a float length from the mel model is
        // converted before it reaches it.
        description.inputs = {{"mel_length", ml::DataType::int32, {1}, {}, {}}};
        CtcModels models;
        // The mel model ignores its input and returns only what the case gives it.
        models.melSpectrogram = ml::FunctionModel::make({}, [&c](const ml::FeatureProvider&, ml::ModelState*) {
            ml::FeatureProvider::Dictionary outputs;
            if (c.features) outputs.emplace("melspectrogram_features", ml::MultiArray(*c.features, ml::DataType::float32));
            if (c.melLength) {
                ml::MultiArray length({1}, ml::DataType::float32);
                length.data<float>()[0] = *c.melLength;
                outputs.emplace("mel_length", length);
            }
            return ml::FeatureProvider(std::move(outputs));
        });
        int32_t received = -1;
        models.encoder = ml::FunctionModel::make(description, [&received](const ml::FeatureProvider& inputs, ml::ModelState*) {
            received = inputs.multiArray("mel_length").data<int32_t>()[0];
            return ml::FeatureProvider{{"ctc_head_output", ml::MultiArray({1, 2, 3}, ml::DataType::float32)}};
        });
        try {
            CtcKeywordSpotter(models, 0).spotKeywordsWithLogProbs(std::vector<float>(10, 0.0f), {});
            EXPECT_EQ(std::to_string(received), c.expected);
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), c.expected);
        }
    }
    // With no models at all, even one sample fails with ASRError.
    EXPECT_THROW(spotterWithoutModels().spotKeywordsWithLogProbs({0.0f}, {}), ASRError);
}

TEST(CtcKeywordSpotterTests, SharedFramesAverageTheTwoWindowsProbabilities) {
    // The first window is sure of id 0 in every frame, the second of id 1: the 40 shared frames give each
    // half (-ln 2), and id 2, impossible in both, stays impossible.
    CtcModels models;
    models.melSpectrogram = ml::FunctionModel::make({}, [](const ml::FeatureProvider&, ml::ModelState*) {
        return ml::FeatureProvider{{"melspectrogram_features", ml::MultiArray({1, 80, 300}, ml::DataType::float32)}};
    });
    int calls = 0;
    // The mel model returns fixed features, so every window yields exactly 300 frames whatever its
    // length, and the call count tells the windows apart in order.
    models.encoder = ml::FunctionModel::make({}, [&calls](const ml::FeatureProvider&, ml::ModelState*) {
        ml::MultiArray logits({1, 300, 3}, ml::DataType::float32);
        const int64_t sure = calls++ == 0 ? 0 : 1;
        for (int64_t t = 0; t < 300; ++t) {
            for (int64_t v = 0; v < 3; ++v) logits.data<float>()[t * 3 + v] = v == sure ? 0.0f : kNo;
        }
        return ml::FeatureProvider{{"ctc_head_output", logits}};
    });
    // 240001 samples need two windows; the second covers global frames 260-300.
    const auto result = CtcKeywordSpotter(models, 0).spotKeywordsWithLogProbs(std::vector<float>(240001, 0.0f), {});
    ASSERT_EQ(result.totalFrames, 301);
    EXPECT_EQ(result.logProbs[259], (std::vector<float>{0.0f, kNo, kNo}));
    // Shared frames average probabilities, not log-probabilities: ln(0.5 × 1 + 0.5 × 0) = -ln 2
    // for ids 0 and 1, while ln 0 stays -inf.
    EXPECT_EQ(result.logProbs[260], (std::vector<float>{-0.6931472f, -0.6931472f, kNo}));
    EXPECT_EQ(result.logProbs[299], (std::vector<float>{-0.6931472f, -0.6931472f, kNo}));
    // The last frame exists only in the second window and takes its values unaveraged.
    EXPECT_EQ(result.logProbs[300], (std::vector<float>{kNo, 0.0f, kNo}));
}

TEST(CtcKeywordSpotterTests, AnOutputLargerThanAnyWindowIsRefusedBeforeItIsRead) {
    // One stored row broadcast to a hundred million frames: reading it whole needs gigabytes.
    CtcModels models;
    models.melSpectrogram = ml::FunctionModel::make({}, [](const ml::FeatureProvider&, ml::ModelState*) {
        return ml::FeatureProvider{{"melspectrogram_features", ml::MultiArray({1, 80, 40}, ml::DataType::float32)}};
    });
    models.encoder = ml::FunctionModel::make({}, [](const ml::FeatureProvider&, ml::ModelState*) {
        const ml::MultiArray row({3}, ml::DataType::float32);
        // A stride of zero repeats one stored row, so the view claims 100 million frames over
        // three floats of storage.
        return ml::FeatureProvider{{"ctc_head_output", row.view(0, {1, 100'000'000, 3}, {0, 0, 1})}};
    });
    try {
        CtcKeywordSpotter(models, 0).spotKeywordsWithLogProbs(std::vector<float>(240000, 0.0f), {});
        ADD_FAILURE() << "read";
    } catch (const ASRError& error) {
        // The message gives the shape that was refused.
        EXPECT_EQ(error.message(), "Unexpected CTC output shape: [1, 100000000, 3]");
    }
}

TEST(CtcKeywordSpotterTests, LongAudioJoinsOverlappingWindows) {
    // 240,001 samples: windows [0, 240000) and [208000, 240001). Frames last 50 ms, so 40 frames overlap;
    // the second window keeps 41 frames, one of them new.
    std::vector<float> audio(240001, 0.0f);
    // Frame t carries t % 5; the second window's frame k reads sample 208000 + 800k = 800(260 +
    // k), the same global frame.
    for (size_t t = 0; t < 301; ++t) audio[t * 800] = static_cast<float>(t % 5);
    const CtcKeywordSpotter spotter(ScriptedModels::make(ScriptedModels::Output::rank3Raw), 0);
    const auto result = spotter.spotKeywordsWithLogProbs(audio, CustomVocabularyContext{});
    // 260 frames from the first window before the overlap, 40 shared, 1 new: 301.
    ASSERT_EQ(result.totalFrames, 301);
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.05);
    // Every joined frame stands for its own samples: the averaged ones agree with both windows.
    for (size_t t = 0; t < 301; ++t) {
        EXPECT_NEAR(result.logProbs[t][1] - result.logProbs[t][0], static_cast<float>(t % 5), 1e-4) << t;
    }
}

}  // namespace vocalith
