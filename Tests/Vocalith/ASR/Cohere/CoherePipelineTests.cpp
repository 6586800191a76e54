/*
 * Checks CoherePipeline's window planning, long-audio transcription, feature-to-encoder frame
 * mapping, token-stream merging, error messages and model loading. Transcription runs through fake
 * encoder and decoder models that share one CohereScript. A test sets choices or faults on the
 * script before a call, then reads back what the models were fed, such as featureLengths and
 * windows. failure turns a thrown CohereAsrError into its description, so each error is compared
 * as a string.
 */
#include <gtest/gtest.h>

#include "FakeCohereModels.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test::CohereScript;

// Both models share s, so whatever a test writes to it steers both. Ids 20 to 24 are the pieces
// the tests' choices name, and v2 is the variant with a static self mask.
CoherePipeline::LoadedModels fakeModels(const std::shared_ptr<CohereScript>& s) {
    return {test::cohereEncoder(s), test::cohereDecoder(s),
            {{20, "▁one"}, {21, "▁two"}, {22, "▁three"}, {23, "▁four"}, {24, "▁five"}}, CoherePipeline::DecoderVariant::v2};
}

// Returns the description of a CohereAsrError, or "ran" when run returns normally; any other
// exception passes through and fails the test.
std::string failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const CohereAsrError& error) {
        return error.description();
    }
    return "ran";
}

TEST(CoherePipelineTest, PlansWindowsOverLongAudio) {
    using Windows = std::vector<std::pair<int64_t, int64_t>>;
    // Windows span 560000 samples and start 480000 apart, so neighbours share 80000 samples.
    // 560001 samples need a second window [480000, 560001). 1040000 samples still fit in two
    // windows, and one sample more opens a third at 960000.
    const std::vector<std::pair<int64_t, Windows>> cases{
        {100, {{0, 100}}},
        {560000, {{0, 560000}}},
        {560001, {{0, 560000}, {480000, 560001}}},
        {960000, {{0, 560000}, {480000, 960000}}},
        {1040000, {{0, 560000}, {480000, 1040000}}},
        {1040001, {{0, 560000}, {480000, 1040000}, {960000, 1040001}}},
    };
    for (const auto& [samples, windows] : cases) EXPECT_EQ(CoherePipeline::windowRanges(samples), windows) << samples;
}

TEST(CoherePipelineTest, TranscribesEveryWindowAndJoinsThemAtTheirOverlap) {
    auto s = std::make_shared<CohereScript>();
    // The fake decoder picks the end token for steps 0 to 8, these five ids from step 9 on, then
    // the end token again.
    s->choices = {20, 21, 22, 23, 24};
    const CoherePipeline pipeline;
    const auto models = fakeModels(s);
    const auto one = pipeline.transcribe(std::vector<float>(16000, 0.01f), models);
    EXPECT_EQ(one.text, "one two three four five");
    EXPECT_EQ(one.tokenIds, (std::vector<int64_t>{20, 21, 22, 23, 24}));
    // 16000 samples give 100 feature frames, one per 160 samples. The same rate gives 3500 frames
    // for a 560000-sample window and 3000 for the 480000-sample second window below.
    EXPECT_EQ(s->featureLengths, (std::vector<int64_t>{100}));
    EXPECT_GE(one.totalSeconds, one.encoderSeconds + one.decoderSeconds);

    // 60 s through `transcribe` is no longer cut at 35 s: both windows are heard and their shared run merged.
    s->featureLengths.clear();
    const auto sixty = pipeline.transcribe(std::vector<float>(960000, 0.01f), models);
    // The 960000 samples split into [0, 560000) and [480000, 960000). Both windows yield the same
    // five tokens, which overlap completely and so appear once in the merged result.
    EXPECT_EQ(s->featureLengths, (std::vector<int64_t>{3500, 3000}));
    EXPECT_EQ(sixty.text, "one two three four five");
    EXPECT_EQ(pipeline.transcribeLong(std::vector<float>(560000, 0.01f), models).tokenIds, one.tokenIds);
}

TEST(CoherePipelineTest, RejectsAudioWithoutAFeatureFrameAndBadOutputs) {
    auto s = std::make_shared<CohereScript>();
    const CoherePipeline pipeline;
    const auto models = fakeModels(s);
    const std::string tooShort = "Invalid input: Audio too short to extract mel features";
    // 159 samples are one short of the 160 a feature frame needs, so both calls fail before the
    // encoder runs, as windows staying 0 confirms.
    EXPECT_EQ(failure([&] { pipeline.transcribe(std::vector<float>(159, 0.1f), models); }), tooShort);
    EXPECT_EQ(failure([&] { pipeline.transcribeLong({}, models); }), tooShort);
    EXPECT_EQ(s->windows, 0);
    s->missing = "hidden_states";
    EXPECT_EQ(failure([&] { pipeline.transcribe(std::vector<float>(1600, 0.1f), models); }),
              "Encoding failed: Encoder output missing 'hidden_states'");
    // No values, yet a sequence length that would size the cross-attention mask at terabytes.
    s->missing.clear();
    // 2^40 rows of width 0 hold no values, so only the shape check can reject this output.
    s->encoderSeqLen = int64_t{1} << 40;
    s->hiddenWidth = 0;
    EXPECT_EQ(failure([&] { pipeline.transcribe(std::vector<float>(1600, 0.1f), models); }),
              "Encoding failed: Encoder output 'hidden_states' has shape [1, 1099511627776, 0], expected [1, S, …]");

    // Models never loaded (a default LoadedModels) are refused rather than dereferenced.
    EXPECT_EQ(failure([&] { pipeline.transcribe(std::vector<float>(1600, 0.1f), CoherePipeline::LoadedModels{}); }),
              "Invalid input: The encoder and decoder are not loaded");

    CohereMelSpectrogram::Config config;
    config.nMels = 80;
    // The constructor compares the extractor's band count with the encoder's 128 and throws at
    // once on a mismatch.
    EXPECT_EQ(failure([&] { CoherePipeline(std::make_shared<CohereMelSpectrogram>(config)); }),
              "Invalid input: The encoder takes 128 mel bands; the extractor makes 80");
}

TEST(CoherePipelineTest, MapsFeatureFramesOntoEncoderFrames) {
    struct Case {
        int64_t featureLength, seqLen, valid;
    };
    // The cases fit a proportional share rounded up and kept within 1 and seqLen: 100 × 438 / 3500
    // ≈ 12.5 gives 13, seqLen 200 caps 3500 at 200, and a zero length or a zero seqLen still gives
    // 1.
    for (const Case c : {Case{3500, 438, 438}, Case{100, 438, 13}, Case{1, 438, 1}, Case{0, 438, 1}, Case{3500, 200, 200},
                         Case{3500, 0, 1}}) {
        EXPECT_EQ(CoherePipeline::encoderValidFrames(c.featureLength, c.seqLen, 3500, 438), c.valid) << c.featureLength;
    }
}

TEST(CoherePipelineTest, MergesTokenStreams) {
    // A shared run of four tokens joins the streams, keeping a up to the run's end and b after it,
    // so the 8 after the run in a is dropped. A three-token overlap does not join, and the streams
    // are simply concatenated.
    const auto merge = [](std::vector<int64_t> a, std::vector<int64_t> b) { return CoherePipeline::mergeTokenStreams(a, b, 32, 4); };
    EXPECT_EQ(merge({1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(merge({1, 2, 3, 4, 5, 6}, {4, 5, 6, 7}), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 4, 5, 6, 7}));
    EXPECT_EQ(merge({9, 1, 2, 3, 4, 8}, {1, 2, 3, 4, 5}), (std::vector<int64_t>{9, 1, 2, 3, 4, 5}));
}

TEST(CoherePipelineTest, LoadsTheVariantsDecoderOnlyWhenItIsCacheExternal) {
    quillet::test::TempDir temp;
    quillet::test::writePassThroughModel(temp / "cohere_encoder.mlmodelc", "hidden_states");
    quillet::test::writePassThroughModel(temp / "cohere_decoder_cache_external.mlmodelc", "logits");
    quillet::test::writeFile(temp / "vocab.json", R"({"5": "▁a"})");
    // The default variant is v2, whose decoder file name ends in _v2, so only the v1 decoder
    // written here is present and v2 is reported missing.
    const std::string missing = failure([&] { CoherePipeline::loadModels(temp.path(), temp.path(), temp.path()); });
    EXPECT_EQ(missing, "Model not found: Decoder not found at " +
                           (temp / "cohere_decoder_cache_external_v2.mlmodelc").string() + " (variant: v2).");
    // With v1 the decoder file is found, but the expected message shows it is refused for lacking
    // k_cache_0.
    EXPECT_EQ(failure([&] {
                  CoherePipeline::loadModels(temp.path(), temp.path(), temp.path(), CoherePipeline::DecoderVariant::v1);
              }),
              "Decoding failed: Decoder at " + (temp / "cohere_decoder_cache_external.mlmodelc").string() +
                  " is not cache-external (missing k_cache_0).");
    EXPECT_FALSE(CoherePipeline::DecoderVariant::v1.usesStaticSelfMask());
    EXPECT_TRUE(CoherePipeline::DecoderVariant::v2.usesStaticSelfMask());
}

}  // namespace
}  // namespace vocalith
