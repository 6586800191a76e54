/*
 * Runs ParaformerManager end to end over four fake models built by fakeModels: a preprocessor, an
 * encoder, a weight model and a decoder. All four share a Script that sets their answers (frame
 * count, per-row weight, decoder ids, left-out outputs, encoder shape, output type). The Script
 * also records what the models were fed. Tests therefore check bucket sizes, kept lengths, token
 * counts and the first gathered embedding as well as text, timestamps and error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using Range = ml::FeatureDescription::DimensionRange;

// What the fake models saw, and what they answer.
struct Script {
    // Maps the waveform's sample count to feature frames; the default gives one frame per 160
    // samples.
    std::function<int64_t(int64_t)> framesFor = [](int64_t n) { return n / 160; };
    // The weight each encoder row gets; at 0.5, every two rows fire one token.
    std::function<float(int64_t)> alphaFor = [](int64_t) { return 0.5f; };
    std::vector<int64_t> ids;                         // argmax of each decoder position
    std::set<std::string> drop;                       // outputs the models leave out
    ml::Shape encOutShape;                            // when set, the encoder answers with this shape
    ml::DataType outputType = ml::DataType::float32;  // of the encoder's rows, the weights and the logits

    // Appended per call: the encoder's row count and speech_lengths, and the decoder's elen and
    // tn.
    std::vector<int64_t> buckets, speechLengths, elens, tokenCounts;
    int decoderCalls = 0;
    // The first 512 values of the decoder's ac input, which is the first fired token's embedding.
    std::vector<float> firstEmbedding;
};

// A feature whose dimensions may vary within their ranges; a nullopt upper bound leaves a
// dimension open.
ml::FeatureDescription open(const char* name, ml::Shape shape, std::vector<Range> range,
                            ml::DataType type = ml::DataType::float32) {
    return {name, type, std::move(shape), {}, std::move(range)};
}

// A feature with only its given shape and no ranges.
ml::FeatureDescription fixed(const char* name, ml::Shape shape, ml::DataType type = ml::DataType::float32) {
    return {name, type, std::move(shape), {}, {}};
}

// A model that leaves out an output answers under another name instead.
const char* named(const std::shared_ptr<Script>& s, const char* name) {
    // An output listed in drop is renamed, so the manager finds nothing under the name it reads.
    static const std::map<std::string, const char*> other{
        {"features", "feats"}, {"enc_out", "hidden"}, {"alphas", "weights"}, {"logits", "scores"}};
    return s->drop.contains(name) ? other.at(name) : name;
}

ParaformerModels fakeModels(const std::shared_ptr<Script>& s, TokenVocabulary vocabulary) {
    // Batch is fixed at 1, and the second dimension may be any size from 1 up.
    const std::vector<Range> batchAny{{1, 1}, {1, std::nullopt}};
    ml::ModelDescription pre;
    pre.inputs = {open("waveform", {1, 1}, {{1, 1}, {0, std::nullopt}})};
    pre.outputs = {open(named(s, "features"), {1, 1, 560}, {{1, 1}, {0, std::nullopt}, {560, 560}})};
    ml::ModelDescription enc;
    // The encoder takes 128 to 1800 rows of 560 features each.
    enc.inputs = {open("speech", {1, 128, 560}, {{1, 1}, {128, 1800}, {560, 560}}),
                  fixed("speech_lengths", {1}, ml::DataType::int32)};
    enc.outputs = {open(named(s, "enc_out"), {1, 128, 512}, {{1, 1}, {0, std::nullopt}, {0, std::nullopt}})};
    ml::ModelDescription cif;
    cif.inputs = {open("enc_out", {1, 128, 512}, {{1, 1}, {0, std::nullopt}, {0, std::nullopt}})};
    cif.outputs = {open(named(s, "alphas"), {1, 128}, batchAny)};
    ml::ModelDescription dec;
    // The decoder's inputs have fixed sizes: 512 encoder rows and 128 token embeddings. The bucket
    // and token-limit cases below reach exactly these sizes.
    dec.inputs = {fixed("enc", {1, 512, 512}), fixed("elen", {1}, ml::DataType::int32),
                  fixed("ac", {1, 128, 512}), fixed("tn", {1}, ml::DataType::int32)};
    dec.outputs = {open(named(s, "logits"), {1, 128, 16}, {{1, 1}, {128, 128}, {16, 16}})};

    // outputType reaches the encoder, weight and decoder outputs and the weight model's input, so
    // float16 runs exercise half-precision reads.
    enc.outputs[0].dataType = cif.outputs[0].dataType = dec.outputs[0].dataType = s->outputType;
    cif.inputs[0].dataType = s->outputType;
    ParaformerModels models;
    models.vocabulary = std::move(vocabulary);
    models.preprocessor = ml::FunctionModel::make(pre, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        // The number of feature rows follows framesFor applied to the waveform length.
        const int64_t frames = s->framesFor(in.multiArray("waveform").shape()[1]);
        return ml::FeatureProvider{
            {named(s, "features"), ml::MultiArray({1, frames, 560}, ml::DataType::float32)}};
    });
    models.encoder = ml::FunctionModel::make(enc, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        const int64_t bucket = in.multiArray("speech").shape()[1];
        s->buckets.push_back(bucket);
        s->speechLengths.push_back(in.multiArray("speech_lengths").data<int32_t>()[0]);
        // Rows default to the bucket the manager padded speech to, so the weight model below sees
        // one row per bucket row.
        ml::MultiArray out(s->encOutShape.empty() ? ml::Shape{1, bucket, 512} : s->encOutShape,
                           ml::DataType::float32);
        // Row i carries i + 1 in its first value, so embeddings show which rows they gathered.
        if (out.shape().size() == 3 && out.shape()[2] > 0) {
            for (int64_t i = 0; i < out.shape()[1]; ++i)
                out.setValue(i * out.shape()[2], static_cast<double>(i + 1));
        }
        return ml::FeatureProvider{{named(s, "enc_out"), out}};
    });
    models.cifAlphas = ml::FunctionModel::make(cif, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        // One weight per encoder row received, so a short encOutShape also shortens the weights.
        const int64_t rows = in.multiArray("enc_out").shape()[1];
        ml::MultiArray alphas({1, rows}, ml::DataType::float32);
        for (int64_t i = 0; i < rows; ++i) alphas.setValue(i, s->alphaFor(i));
        return ml::FeatureProvider{{named(s, "alphas"), alphas}};
    });
    models.decoder = ml::FunctionModel::make(dec, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        ++s->decoderCalls;
        s->elens.push_back(in.multiArray("elen").data<int32_t>()[0]);
        s->tokenCounts.push_back(in.multiArray("tn").data<int32_t>()[0]);
        // Only the first ac row is kept, which is enough to see what the first token gathered.
        const float* ac = in.multiArray("ac").data<float>();
        s->firstEmbedding.assign(ac, ac + 512);
        ml::MultiArray logits({1, 128, 16}, ml::DataType::float32);
        // Position j scores 5.0 on ids[j] and zero elsewhere; positions past the end of ids carry
        // no score.
        for (std::size_t j = 0; j < s->ids.size() && j < 128; ++j)
            logits.setValue(static_cast<int64_t>(j) * 16 + s->ids[j], 5.0);
        return ml::FeatureProvider{{named(s, "logits"), logits}};
    });
    return models;
}

// Ids 0 to 2 are special, 8 ends in "@@", 10 is a bare "▁", and 13 is left free for a test to add.
const TokenVocabulary vocabulary{{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "▁he"},   {4, "llo"},
                                 {5, "▁world"},  {6, "你"},  {7, "好"},   {8, "hel@@"}, {9, "▁lo"},
                                 {10, "▁"},      {11, "▁a"}, {12, "▁b"}};

TEST(ParaformerManagerTest, DecodesFiredTokensIntoText) {
    struct Case {
        std::vector<int64_t> ids;
        std::string text;
    };
    // 16 frames at 0.5 fire eight tokens.
    const std::vector<Case> cases{
        {{1, 3, 0, 4, 2, 5, 15, 0},
         "hello world"},  // special ids and ids without a piece never reach the text
        {{6, 7, 0, 0, 0, 0, 0, 0}, "你好"},
        {{8, 9, 0, 0, 0, 0, 0, 0}, "hel@@ lo"},  // word pieces are joined only with timestamps
    };
    for (const Case& c : cases) {
        // Half-precision outputs read the same as single precision.
        for (const ml::DataType type : {ml::DataType::float32, ml::DataType::float16}) {
            auto s = std::make_shared<Script>();
            s->ids = c.ids;
            s->outputType = type;
            const ParaformerManager manager(fakeModels(s, vocabulary));
            // 16 × 160 samples give 16 frames, which at 0.5 each fire eight tokens, so tn is 8 and
            // elen is the 16 frames.
            EXPECT_EQ(manager.transcribe(std::vector<float>(16 * 160, 0.1f)), c.text);
            EXPECT_EQ(s->tokenCounts, (std::vector<int64_t>{8}));
            EXPECT_EQ(s->elens, (std::vector<int64_t>{16}));
            // The first token gathered rows 0 and 1 (values 1 and 2) at half weight each.
            EXPECT_FLOAT_EQ(s->firstEmbedding[0], 1.5f);
        }
    }
}

TEST(ParaformerManagerTest, SilenceNeverRunsTheDecoder) {
    auto s = std::make_shared<Script>();
    // Zero weights fire nothing, so the decoder is never called and both calls return empty; empty
    // audio returns empty as well.
    s->alphaFor = [](int64_t) { return 0.0f; };
    const ParaformerManager manager(fakeModels(s, vocabulary));
    EXPECT_EQ(manager.transcribe(std::vector<float>(3200, 0.0f)), "");
    EXPECT_TRUE(manager.transcribeWithTimestamps(std::vector<float>(3200, 0.0f)).empty());
    EXPECT_TRUE(manager.transcribe(std::vector<float>{}).empty());
    EXPECT_EQ(s->decoderCalls, 0);
}

TEST(ParaformerManagerTest, BucketsTruncationAndTokenLimit) {
    struct Case {
        int64_t frames;
        float alpha;
        int64_t bucket, kept, tokens;
        bool warns;
    };
    // 128 frames fit bucket 128 and fire 64 tokens; 129 frames pad to 256 but keep 129; 513 frames
    // exceed 512, the most kept, and log a warning. 300 frames at weight 1.0 would fire 300 tokens
    // but stop at 128. For 513 frames the cap of 512 is below the 1024 that pickEncoderBucket
    // gives.
    const std::vector<Case> cases{
        {128, 0.5f, 128, 128, 64, false},  {129, 0.5f, 256, 129, 64, false},
        {512, 0.5f, 512, 512, 128, false}, {513, 0.5f, 512, 512, 128, true},
        {300, 1.0f, 512, 300, 128, false},
    };
    for (const Case& c : cases) {
        auto s = std::make_shared<Script>();
        // framesFor ignores the waveform here, so the 1600 samples yield c.frames rows.
        s->framesFor = [&](int64_t) { return c.frames; };
        s->alphaFor = [&](int64_t) { return c.alpha; };
        s->ids = {3};
        const ParaformerManager manager(fakeModels(s, vocabulary));
        // Captures what the call logs, so the truncation warning can be searched for.
        quillet::test::CaptureFd err;
        // Only position 0 has a score, on id 3, and the text is "he" in every case.
        EXPECT_EQ(manager.transcribe(std::vector<float>(1600, 0.1f)), "he");
        const std::string logged = err.finish();
        EXPECT_EQ(logged.find("audio too long (513 frames); truncating to 512") != std::string::npos, c.warns)
            << logged;
        EXPECT_EQ(s->buckets, (std::vector<int64_t>{c.bucket})) << c.frames;
        EXPECT_EQ(s->speechLengths, (std::vector<int64_t>{c.kept}));
        EXPECT_EQ(s->elens, (std::vector<int64_t>{c.kept}));
        EXPECT_EQ(s->tokenCounts, (std::vector<int64_t>{c.tokens})) << c.frames;
    }
}

TEST(ParaformerManagerTest, MissingOrMalformedOutputsFailTheCall) {
    struct Case {
        std::string drop;
        ml::Shape encOutShape;
        float alpha;
        std::string text;
    };
    const std::vector<Case> cases{
        {"features", {}, 0.5f, "ASR processing failed: Paraformer preprocessor produced no `features`"},
        {"enc_out", {}, 0.5f, "ASR processing failed: Paraformer encoder produced no `enc_out`"},
        {"alphas", {}, 0.5f, "ASR processing failed: Paraformer CifAlphas produced no `alphas`"},
        {"logits", {}, 0.5f, "ASR processing failed: Paraformer decoder produced no `logits`"},
        // Fewer rows or narrower rows than the frames kept would be read past their end.
        {"",
         {1, 4, 512},
         0.5f,
         "ASR processing failed: Paraformer CifAlphas produced `alphas` of shape [1, 4] for 16 frames"},
        {"",
         {1, 128, 8},
         0.5f,
         "ASR processing failed: Paraformer encoder produced `enc_out` of shape [1, 128, 8], expected [1, at "
         "least 16, 512]"},
        {"", {}, std::nanf(""), "ASR processing failed: Paraformer CifAlphas produced a non-finite weight"},
    };
    // A shape of [1, 4, 512] also shortens the weights to four, so that error names the weights.
    // [1, 128, 8] has enough rows but too few columns.
    for (const Case& c : cases) {
        auto s = std::make_shared<Script>();
        if (!c.drop.empty()) s->drop = {c.drop};
        s->encOutShape = c.encOutShape;
        s->alphaFor = [&](int64_t) { return c.alpha; };
        s->ids = {3};
        const ParaformerManager manager(fakeModels(s, vocabulary));
        try {
            manager.transcribe(std::vector<float>(16 * 160, 0.1f));
            // Reaching this line means the call returned instead of throwing, which fails the
            // case.
            ADD_FAILURE() << c.text;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), c.text);
        }
    }
    // Models with none of the four set are refused at construction.
    EXPECT_THROW(ParaformerManager{ParaformerModels{}}, std::invalid_argument);
}

// One row per id, with 1.0 on that id and 0 elsewhere, so each id has the highest score at its
// position.
ml::MultiArray logitsFor(const std::vector<int64_t>& ids) {
    ml::MultiArray logits({1, static_cast<int64_t>(ids.size()), 16}, ml::DataType::float32);
    for (std::size_t j = 0; j < ids.size(); ++j) logits.setValue(static_cast<int64_t>(j) * 16 + ids[j], 1.0);
    return logits;
}

TEST(ParaformerManagerTest, TimestampsFollowFiresAndVoicedRuns) {
    auto s = std::make_shared<Script>();
    const ParaformerManager manager(fakeModels(s, vocabulary));
    // Upsampled, these fire at steps 2, 8 and 15 (0.04 s, 0.16 s, 0.30 s): two tokens.
    const std::vector<float> alphas{0.34f, 0.0f, 0.34f, 0.0f, 0.2f};
    // 8000 samples are 0.5 s at 16000 Hz, which bounds every end time below.
    const std::vector<float> silence(8000, 0.0f);
    std::vector<float> burst = silence;
    for (std::size_t i = 1600; i < 3200; ++i) burst[i] = 0.5f;  // energy frames 10 to 19

    struct Case {
        std::vector<int64_t> ids;
        const std::vector<float>* audio;
        std::vector<TimestampedSegment> segments;
    };
    const std::vector<Case> cases{
        // Silence: each token starts where the previous ended; the last spans max(l, 0.4) capped by the
        // audio.
        {{8, 9}, &silence, {{0.0, 0.46, "hello"}}},
        {{11, 10}, &silence, {{0.0, 0.12, "a"}}},
        // The first token takes the voiced run (smoothed: frames 9 to 20); the second finds none after it.
        {{11, 12}, &burst, {{0.09, 0.20, "a"}, {0.20, 0.50, "b"}}},
        {{1, 2}, &silence, {}},
    };
    for (const Case& c : cases) {
        // decodeWithTimestamps takes the logits, token count, weights and audio directly, without
        // running the models.
        const auto segments = manager.decodeWithTimestamps(
            logitsFor(c.ids), static_cast<int64_t>(c.ids.size()), alphas, *c.audio);
        ASSERT_EQ(segments.size(), c.segments.size());
        for (std::size_t k = 0; k < segments.size(); ++k) {
            EXPECT_EQ(segments[k].text, c.segments[k].text);
            EXPECT_NEAR(segments[k].startTime, c.segments[k].startTime, 1e-6) << segments[k].text;
            EXPECT_NEAR(segments[k].endTime, c.segments[k].endTime, 1e-6) << segments[k].text;
        }
    }
    // One token with only one fire gives nothing.
    EXPECT_TRUE(manager.decodeWithTimestamps(logitsFor({11}), 1, {0.1f}, silence).empty());
}

// Weights the model should never give still yield times inside the audio, and a piece that ends in several
// joining marks loses them all.
TEST(ParaformerManagerTest, TimestampsSurviveHostileWeightsAndPieces) {
    auto s = std::make_shared<Script>();
    TokenVocabulary pieces = vocabulary;
    pieces[13] = "x@@@@";
    const ParaformerManager manager(fakeModels(s, pieces));
    std::vector<float> audio(8000, 0.0f);
    for (std::size_t i = 1600; i < 3200; ++i) audio[i] = 0.5f;
    const float huge = std::numeric_limits<float>::max();
    const float inf = std::numeric_limits<float>::infinity();
    // The weights are overflowing, infinite, negative, zero, 2000 entries long, or empty.
    const std::vector<std::vector<float>> weights{
        {huge, huge, huge}, {1e30f, 1e30f}, {-1e30f, 2.0f, 2.0f}, {0, 0, 0, 0}, {-1, -1}, {inf, 0.5f}, {-inf, inf},
        std::vector<float>(2000, 1.0f), {}};
    for (const auto& alphas : weights) {
        for (const auto& segment : manager.decodeWithTimestamps(logitsFor({11, 12, 11}), 3, alphas, audio)) {
            EXPECT_TRUE(std::isfinite(segment.startTime) && std::isfinite(segment.endTime));
            EXPECT_GE(segment.startTime, 0.0);
            EXPECT_LE(segment.endTime, 0.5);
            EXPECT_FALSE(segment.text.empty());
        }
    }
    // These weights fire twice, as in the earlier test, giving "a" and "x" a segment each.
    const auto joined = manager.decodeWithTimestamps(logitsFor({11, 13}), 2, {0.34f, 0.0f, 0.34f, 0.0f, 0.2f}, audio);
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(joined[1].text, "x");
}

TEST(ParaformerManagerTest, TranscriptionWithTimestampsRunsTheWholePipeline) {
    auto s = std::make_shared<Script>();
    // Four frames at 0.5 fire two tokens, so tn is 2, and ids 11 and 12 give "a" then "b".
    s->framesFor = [](int64_t) { return 4; };
    s->ids = {11, 12};
    const ParaformerManager manager(fakeModels(s, vocabulary));
    const auto segments = manager.transcribeWithTimestamps(std::vector<float>(8000, 0.0f));
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments[0].text, "a");
    EXPECT_EQ(s->tokenCounts, (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace vocalith
