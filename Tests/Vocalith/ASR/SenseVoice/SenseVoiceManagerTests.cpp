/*
 * Runs SenseVoiceManager over fake preprocessor and encoder function models that record every
 * encoder call's inputs into a shared Script. The Script sets how many feature frames the
 * preprocessor returns, which id wins at each output position, and whether each model names its
 * output as the manager expects. The tests check tag splitting, CTC collapse, the language and
 * text-norm ids sent, and the bucket and length chosen. They also check truncation to 1800 frames
 * with a warning, and the errors for a missing output or empty models.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using Range = ml::FeatureDescription::DimensionRange;

// Shared through a shared_ptr so the model lambdas and the test read and write the same recorded
// vectors.
struct Script {
    int64_t frames = 10;
    std::vector<int64_t> ids;  // argmax of each output position; the rest are blank
    bool withFeatures = true, withLogits = true;
    // One entry per encoder call.
    std::vector<int64_t> buckets, lengths, languages, textNorms;
};

constexpr int64_t vocabularySize = 16;

SenseVoiceModels fakeModels(const std::shared_ptr<Script>& s) {
    ml::ModelDescription pre;
    pre.inputs = {{"waveform", ml::DataType::float32, {1, 1}, {}, {{1, 1}, {0, std::nullopt}}}};
    pre.outputs = {{s->withFeatures ? "features" : "feats", ml::DataType::float32, {1, 1, 560}, {},
                    {{1, 1}, {0, std::nullopt}, {560, 560}}}};
    ml::ModelDescription enc;
    enc.inputs = {{"speech", ml::DataType::float32, {1, 128, 560}, {}, {{1, 1}, {128, 1800}, {560, 560}}},
                  {"speech_lengths", ml::DataType::int32, {1}, {}, {}},
                  {"language", ml::DataType::int32, {1}, {}, {}},
                  {"textnorm", ml::DataType::int32, {1}, {}, {}}};
    enc.outputs = {{s->withLogits ? "ctc_logits" : "logits", ml::DataType::float32, {1, 132, vocabularySize}, {},
                    {{1, 1}, {0, std::nullopt}, {vocabularySize, vocabularySize}}}};
    SenseVoiceModels models;
    models.vocabulary = {{0, "<blank>"}, {5, "▁a"}, {7, "b"}, {8, "<|zh|>"}, {9, "<|HAPPY|>"}, {10, "▁tail"}};
    models.preprocessor = ml::FunctionModel::make(pre, [s](const ml::FeatureProvider&, ml::ModelState*) {
        // Ignores the waveform: the frame count comes from the Script, which is why 160 samples
        // can yield 2400 frames.
        return ml::FeatureProvider{
            {s->withFeatures ? "features" : "feats", ml::MultiArray({1, s->frames, 560}, ml::DataType::float32)}};
    });
    models.encoder = ml::FunctionModel::make(enc, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        const int64_t bucket = in.multiArray("speech").shape()[1];
        s->buckets.push_back(bucket);
        s->lengths.push_back(in.multiArray("speech_lengths").data<int32_t>()[0]);
        s->languages.push_back(in.multiArray("language").data<int32_t>()[0]);
        s->textNorms.push_back(in.multiArray("textnorm").data<int32_t>()[0]);
        // The model answers for every position of its bucket and the query positions, valid or not.
        const int64_t positions = bucket + 4;
        ml::MultiArray logits({1, positions, vocabularySize}, ml::DataType::float32);
        for (int64_t p = 0; p < positions; ++p) {
            // Positions past `ids` get blank id 0; each position is one-hot at flat index p * 16 +
            // id.
            const int64_t id = p < static_cast<int64_t>(s->ids.size()) ? s->ids[static_cast<std::size_t>(p)] : 0;
            logits.setValue(p * vocabularySize + id, 1.0);
        }
        return ml::FeatureProvider{{s->withLogits ? "ctc_logits" : "logits", logits}};
    });
    return models;
}

TEST(SenseVoiceManagerTest, SplitsTagsAndPicksTheLanguage) {
    struct Case {
        std::string raw;
        SenseVoiceTranscription expected;
    };
    // Surrounding white space is trimmed from the text, and an empty tag still counts as a tag.
    // Brackets holding a '|' are not a tag at all, so the raw text is left whole with no tags.
    const std::vector<Case> cases{
        {"<|abc|><|zh|>你好", {"你好", "zh", {"abc", "zh"}}},
        {"<|foo|> hi <|bar|>\t", {"hi", "foo", {"foo", "bar"}}},
        {"plain words", {"plain words", std::nullopt, {}}},
        {"<||>x", {"x", "", {""}}},
        {"<|a|b|> c", {"<|a|b|> c", std::nullopt, {}}},
        {"<|en|><|nospeech|>", {"", "en", {"en", "nospeech"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(SenseVoiceManager::splitTags(c.raw), c.expected) << c.raw;
}

TEST(SenseVoiceManagerTest, CollapsesCtcAndSendsItsQueryIds) {
    auto s = std::make_shared<Script>();
    // Ids 8 and 9 are the tags; 5,5 collapses to '▁a', the blank splits it from the next 5, and
    // 7,7 gives 'b', so the pieces '▁a', '▁a', 'b' read 'a ab'.
    s->ids = {8, 9, 5, 5, 0, 5, 7, 7};
    // 3 and 14 reach the encoder as its language and textnorm inputs on every call.
    const SenseVoiceManager manager(fakeModels(s), 3, 14);
    const SenseVoiceTranscription result = manager.transcribeDetailed(std::vector<float>(1600, 0.1f));
    // A repeat counts once; a repeat across a blank twice.
    EXPECT_EQ(result, (SenseVoiceTranscription{"a ab", "zh", {"zh", "HAPPY"}}));
    EXPECT_EQ(manager.transcribe(std::vector<float>(1600, 0.1f)), "a ab");
    EXPECT_EQ(s->languages, (std::vector<int64_t>{3, 3}));
    EXPECT_EQ(s->textNorms, (std::vector<int64_t>{14, 14}));
    EXPECT_EQ(s->lengths, (std::vector<int64_t>{10, 10}));
}

TEST(SenseVoiceManagerTest, TruncatesLongAudioAndDecodesTheQueryPositions) {
    struct Case {
        int64_t frames, bucket, length;
        bool warns;
        std::string text;
    };
    // A token at the last valid position (T + 4 − 1) is read; one just past it is not.
    const std::vector<Case> cases{
        {513, 1024, 513, false, "a tail"},
        {1800, 1800, 1800, false, "a tail"},
        {1801, 1800, 1800, true, "a tail"},
        {2400, 1800, 1800, true, "a tail"},
    };
    for (const Case& c : cases) {
        auto s = std::make_shared<Script>();
        s->frames = c.frames;
        // For length T, id 5 sits at position 0, '▁tail' at T + 3 and 'b' at T + 4, so 'a tail'
        // shows T + 3 read and T + 4 dropped.
        s->ids.assign(static_cast<std::size_t>(c.length + 5), 0);
        s->ids[0] = 5;
        s->ids[static_cast<std::size_t>(c.length + 3)] = 10;
        s->ids[static_cast<std::size_t>(c.length + 4)] = 7;
        const SenseVoiceManager manager(fakeModels(s), 0, 15);
        quillet::test::CaptureFd err;
        // Frames 1801 and 2400 are cut to 1800 with a warning on the captured stream; exactly 1800
        // fits the largest bucket without one, and 513 rounds up to bucket 1024.
        EXPECT_EQ(manager.transcribe(std::vector<float>(160, 0.1f)), c.text) << c.frames;
        const std::string logged = err.finish();
        const std::string warning =
            "Audio exceeds max length; truncating " + std::to_string(c.frames) + " \u2192 1800 frames";
        EXPECT_EQ(logged.find(warning) != std::string::npos, c.warns) << logged;
        EXPECT_EQ(s->buckets, (std::vector<int64_t>{c.bucket}));
        EXPECT_EQ(s->lengths, (std::vector<int64_t>{c.length}));
    }
}

TEST(SenseVoiceManagerTest, MissingOutputsFailTheCall) {
    for (const bool features : {false, true}) {
        auto s = std::make_shared<Script>();
        // Each pass misnames exactly one output: the preprocessor's when `features` is false,
        // otherwise the encoder's.
        s->withFeatures = features;
        s->withLogits = !features;
        const SenseVoiceManager manager(fakeModels(s), 0, 15);
        try {
            manager.transcribe(std::vector<float>(160, 0.1f));
            ADD_FAILURE();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), features ? "ASR processing failed: SenseVoice encoder produced no `ctc_logits`"
                                                    : "ASR processing failed: SenseVoice preprocessor produced no `features`");
        }
    }
    // Empty models are rejected when the manager is built, not when it first runs.
    EXPECT_THROW(SenseVoiceManager(SenseVoiceModels{}, 0, 15), std::invalid_argument);
}

}  // namespace
}  // namespace vocalith
