/*
 * Checks CanaryManager, which splits audio into overlapping windows and runs each one through a
 * preprocessor, an encoder and a decoder driven step by step from a fixed prompt. The argmax of a
 * projection's logits picks each next token, and the windows' token streams are then merged and
 * turned into text. fakeModels builds the four models from closures over a shared Script, which
 * both scripts their outputs and records what the manager passed in. A test sets up the Script,
 * transcribes, and then inspects it. failure turns the ASRError a transcription throws into its
 * description.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/ASR/Canary/CanaryConfig.hpp"
#include "Vocalith/ASR/Canary/CanaryManager.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

// Default size of the projection's logits; a scripted token at or above the logits count gets no
// score set.
constexpr int64_t vocabularySize = 32;

// What the fake models answer and what they were given.
struct Script {
    // Length the decoder declares for input_ids and decoder_mask; the prompt fills the first
    // positions, and the rest is room for tokens.
    int64_t sequenceLength = 16;
    std::vector<int64_t> tokens;  // the projection's choices in order; then the end token
    ml::DataType encoderType = ml::DataType::float32;
    // Frames the encoder outputs. The decoder declares 188, so 100 frames fail, while 200 are
    // accepted.
    int64_t encoderFrames = 188;
    // When set, the encoder also returns this value as a float64 encoder_length; when unset, that
    // output is absent.
    std::optional<double> encoderLength;
    // Returned as processed_length, which reaches the encoder as features_length.
    double processedLength = 10;
    // Makes the decoder drop the leading batch dimension from its states, a shape the manager
    // rejects.
    bool decoderRankTwo = false;
    int64_t logitsCount = vocabularySize;
    std::vector<std::string> missing;  // outputs the models leave out

    // The fields from here on are records: length and first sample per preprocessor call, ids and
    // mask per decoder step, and the encoder inputs of the latest step.
    std::vector<int64_t> audioLengths;
    std::vector<float> firstSamples;
    std::vector<std::vector<int32_t>> inputIds;
    std::vector<std::vector<float>> decoderMasks;
    ml::MultiArray embeddings, encoderMask;
    // Stays -1 until the encoder runs.
    int64_t featuresLength = -1;
};

// True when the named output is not listed in missing, that is, when the fake model produces it.
bool has(const Script& s, const std::string& name) {
    return std::find(s.missing.begin(), s.missing.end(), name) == s.missing.end();
}

std::vector<float> floats(const ml::MultiArray& array) { return array.toFloats(); }

CanaryModels fakeModels(const std::shared_ptr<Script>& s) {
    // The decoder's declared input_ids length follows the Script, which is how the last failure
    // case declares a length above the manager's limit.
    ml::ModelDescription pre;
    pre.inputs = {{"audio_signal", ml::DataType::float32, {1, 240000}}, {"audio_length", ml::DataType::int32, {1}}};
    ml::ModelDescription enc;
    enc.inputs = {{"features", ml::DataType::float32, {1, 128, 10}}, {"features_length", ml::DataType::int32, {1}}};
    ml::ModelDescription dec;
    dec.inputs = {{"input_ids", ml::DataType::int32, {1, s->sequenceLength}},
                  {"decoder_mask", ml::DataType::float32, {1, s->sequenceLength}},
                  {"encoder_embeddings", ml::DataType::float32, {1, 188, 1024}},
                  {"encoder_mask", ml::DataType::float32, {1, 188}}};
    ml::ModelDescription proj;
    proj.inputs = {{"hidden", ml::DataType::float32, {1, 1024}}};

    CanaryModels models;
    // "▁" marks a word start; 7 is the piece the tests expect to be dropped as special.
    models.tokenizer = std::make_shared<const TokenVocabulary>(TokenVocabulary{
        {5, "▁hello"}, {6, "▁world"}, {7, "▁<|en|>"}, {8, "▁again"}, {9, "s"}, {10, "▁and"}, {11, "▁more"}});
    // Records each window's length and first sample and returns fixed-size features with the
    // scripted length.
    models.preprocessor = ml::FunctionModel::make(pre, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        s->audioLengths.push_back(in.multiArray("audio_length").data<int32_t>()[0]);
        s->firstSamples.push_back(in.multiArray("audio_signal").data<float>()[0]);
        ml::FeatureProvider::Dictionary out;
        if (has(*s, "processed")) out.emplace("processed", ml::MultiArray({1, 128, 10}, ml::DataType::float32));
        ml::MultiArray length({1}, ml::DataType::float32);
        length.setValue(int64_t{0}, s->processedLength);
        out.emplace("processed_length", length);
        return ml::FeatureProvider(out);
    });
    models.encoder = ml::FunctionModel::make(enc, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        s->featuresLength = in.multiArray("features_length").data<int32_t>()[0];
        ml::FeatureProvider::Dictionary out;
        // Hidden-major: value k of frame t holds t + k / 2048, so each element says where it came from.
        ml::MultiArray encoder({1, 1024, s->encoderFrames}, ml::DataType::float32);
        for (int64_t k = 0; k < 1024; ++k) {
            for (int64_t t = 0; t < s->encoderFrames; ++t) {
                encoder.setValue(k * s->encoderFrames + t, static_cast<double>(t) + static_cast<double>(k) / 2048.0);
            }
        }
        // The array is built as float32 and converted to the scripted element type, so the
        // manager's reading of half, single and double floats can be compared against the same
        // values.
        ml::MultiArray typed = encoder.converted(s->encoderType);
        if (s->encoderType == ml::DataType::float16) {
            // A subnormal half float at value 5 of frame 2.
            const uint16_t bits = 0x0003;
            // The bits go into the converted half-float array at the hidden-major index 5 × frames
            // + 2.
            std::memcpy(typed.data<_Float16>() + 5 * s->encoderFrames + 2, &bits, sizeof bits);
        }
        if (has(*s, "encoder")) out.emplace("encoder", typed);
        if (s->encoderLength) {
            ml::MultiArray length({1}, ml::DataType::float64);
            length.setValue(int64_t{0}, *s->encoderLength);
            out.emplace("encoder_length", length);
        }
        return ml::FeatureProvider(out);
    });
    models.decoder = ml::FunctionModel::make(dec, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        const ml::MultiArray ids = in.multiArray("input_ids");
        // Every step's ids and mask are kept, but only the latest encoder inputs.
        s->inputIds.emplace_back(ids.data<int32_t>(), ids.data<int32_t>() + ids.count());
        s->decoderMasks.push_back(floats(in.multiArray("decoder_mask")));
        s->embeddings = in.multiArray("encoder_embeddings").converted(ml::DataType::float32);
        s->encoderMask = in.multiArray("encoder_mask").converted(ml::DataType::float32);
        // Position q holds q + 1 in its first value: the projection learns how many positions are filled.
        const int64_t L = s->sequenceLength;
        ml::MultiArray states(s->decoderRankTwo ? ml::Shape{L, 1024} : ml::Shape{1, L, 1024}, ml::DataType::float32);
        for (int64_t q = 0; q < L; ++q) states.data<float>()[q * 1024] = static_cast<float>(q + 1);
        ml::FeatureProvider::Dictionary out;
        if (has(*s, "decoder")) out.emplace("decoder", states);
        return ml::FeatureProvider(out);
    });
    models.projection = ml::FunctionModel::make(proj, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        const auto filled = static_cast<std::size_t>(in.multiArray("hidden").data<float>()[0]);
        // Filled positions minus the prompt length give the step, so with the ten-token prompt the
        // first call reads tokens[0]. Once the script runs out, or the unsigned subtraction wraps
        // below zero, the end token is chosen.
        const std::size_t step = filled - CanaryConfig::promptEnTranscribePnc.size();
        const int64_t token = step < s->tokens.size() ? s->tokens[step] : CanaryConfig::eosId;
        // The logits are float16 with 1.0 at the chosen token, so the manager's argmax must read
        // half floats.
        ml::MultiArray logits({1, s->logitsCount}, ml::DataType::float16);
        if (token < s->logitsCount) logits.setValue(token, 1.0);
        ml::FeatureProvider::Dictionary out;
        if (has(*s, "logits")) out.emplace("logits", logits);
        return ml::FeatureProvider(out);
    });
    return models;
}

// The prompt's ids as int32, copied from CanaryConfig.
const std::vector<int32_t> prompt(CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end());

// 1600 samples fit in a single window; "transcribed" means no ASRError was thrown.
std::string failure(const CanaryManager& manager, std::size_t samples = 1600) {
    try {
        manager.transcribe(std::vector<float>(samples, 0.1f));
    } catch (const ASRError& error) {
        return error.description();
    }
    return "transcribed";
}

TEST(CanaryManagerTest, PlansWindowsOverLongAudio) {
    using Windows = std::vector<std::pair<int64_t, int64_t>>;
    // Windows are 240000 samples long, start every 192000 and overlap by 48000. 432000 samples fit
    // two windows, since the second one, 192000 to 432000, is full. One more sample adds a third
    // window of 48001 samples starting at 384000. Empty audio still gets one empty window.
    const std::vector<std::pair<int64_t, Windows>> cases{
        {0, {{0, 0}}},
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {192000, 240001}}},
        {432000, {{0, 240000}, {192000, 432000}}},
        {432001, {{0, 240000}, {192000, 432000}, {384000, 432001}}},
    };
    for (const auto& [samples, windows] : cases) EXPECT_EQ(CanaryManager::windowRanges(samples), windows) << samples;

    // Every window reaches the preprocessor with its own length and its own first sample.
    auto s = std::make_shared<Script>();
    const CanaryManager manager(fakeModels(s), prompt);
    std::vector<float> audio(432001);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
    EXPECT_EQ(manager.transcribe(audio), "");
    // Each sample holds its own index, so the first samples 0, 192000 and 384000 show where each
    // window starts.
    EXPECT_EQ(s->audioLengths, (std::vector<int64_t>{240000, 240000, 48001}));
    EXPECT_EQ(s->firstSamples, (std::vector<float>{0.0f, 192000.0f, 384000.0f}));
    // The preprocessor's processed_length of 10 reaches the encoder as features_length.
    EXPECT_EQ(s->featuresLength, 10);

    s->audioLengths.clear();
    EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");
    EXPECT_EQ(s->audioLengths, (std::vector<int64_t>{0}));
}

TEST(CanaryManagerTest, DecodesGreedilyFromThePromptToTheEndToken) {
    auto s = std::make_shared<Script>();
    s->tokens = {5, 7, 6, 9};
    const CanaryManager manager(fakeModels(s), prompt);
    // The special token between two words leaves the spaces on both sides of it.
    EXPECT_EQ(manager.transcribe(std::vector<float>(1600, 0.1f)), "hello  worlds");
    ASSERT_EQ(s->inputIds.size(), 5u) << "four tokens, then the end token";
    // The last step sees the prompt and every token so far, masked up to there and zero after.
    const std::vector<int32_t> expectedIds{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13, 5, 7, 6, 9, 0, 0};
    // The ten prompt ids fill positions 0 to 9, the four chosen tokens fill 10 to 13, and the last
    // two stay zero. The first step's mask has ten ones, the prompt alone.
    EXPECT_EQ(s->inputIds.back(), expectedIds);
    std::vector<float> expectedMask(16, 0.0f);
    std::fill_n(expectedMask.begin(), 14, 1.0f);
    EXPECT_EQ(s->decoderMasks.back(), expectedMask);
    EXPECT_EQ(std::count(s->decoderMasks.front().begin(), s->decoderMasks.front().end(), 1.0f), 10);

    // Decoding stops at the end of the sequence: 16 positions leave room for 6 tokens.
    s = std::make_shared<Script>();
    // Six tokens fill positions 10 to 15, so the last two scripted tokens are never asked for and
    // no end token is needed.
    s->tokens = {5, 6, 5, 6, 5, 6, 5, 6};
    EXPECT_EQ(CanaryManager(fakeModels(s), prompt).transcribe(std::vector<float>(10, 0.0f)),
              "hello world hello world hello world");

    // A first choice of the end token, or a prompt that fills the sequence, yields nothing.
    s = std::make_shared<Script>();
    s->tokens = {3, 5};
    EXPECT_EQ(CanaryManager(fakeModels(s), prompt).transcribe(std::vector<float>(10, 0.0f)), "");
    s = std::make_shared<Script>();
    // A sequence length of 10 equals the prompt length, so no decoder step runs at all.
    s->sequenceLength = 10;
    s->tokens = {5};
    EXPECT_EQ(CanaryManager(fakeModels(s), prompt).transcribe(std::vector<float>(10, 0.0f)), "");
    EXPECT_TRUE(s->inputIds.empty());

    // An empty prompt is refused when the manager is built.
    EXPECT_THROW(CanaryManager(fakeModels(s), {}), std::invalid_argument);
}

TEST(CanaryManagerTest, TurnsTheEncoderTimeMajorAndMasksItsLength) {
    struct Case {
        ml::DataType type;
        std::optional<double> length;
        int64_t frames, valid;
    };
    // Valid frames come from encoder_length when it is given. Missing means all 188, 50 of 200
    // gives 50, zero still keeps one frame, and 500 is held to 188.
    const std::vector<Case> cases{
        {ml::DataType::float32, std::nullopt, 188, 188},
        {ml::DataType::float16, 50.0, 200, 50},
        {ml::DataType::float64, 0.0, 188, 1},
        {ml::DataType::float32, 500.0, 188, 188},
    };
    for (const Case& c : cases) {
        auto s = std::make_shared<Script>();
        s->encoderType = c.type;
        s->encoderLength = c.length;
        s->encoderFrames = c.frames;
        s->tokens = {5};
        EXPECT_EQ(CanaryManager(fakeModels(s), prompt).transcribe(std::vector<float>(10, 0.0f)), "hello");
        const std::vector<float> embeddings = floats(s->embeddings);
        const std::vector<float> mask = floats(s->encoderMask);
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0f), c.valid);
        EXPECT_EQ(mask[static_cast<std::size_t>(c.valid - 1)], 1.0f);
        // Frame t, value k, as the encoder's element type holds it.
        for (const auto& [t, k] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 1}, {3, 1023}, {187, 6}}) {
            // The encoder wrote value k of frame t at k × frames + t, and the decoder must see it
            // at t × 1024 + k. For float16 the expected value is rounded to half precision first,
            // since a value such as 3 + 1023/2048 has no exact half-float form.
            const double value = static_cast<double>(t) + static_cast<double>(k) / 2048.0;
            const float expected = c.type == ml::DataType::float16 ? static_cast<float>(static_cast<_Float16>(value))
                                                                   : static_cast<float>(value);
            EXPECT_EQ(embeddings[static_cast<std::size_t>(t * 1024 + k)], expected) << t << " " << k;
        }
        if (c.type == ml::DataType::float16) {
            // The subnormal planted at value 5 of frame 2 must survive as 3 × 2^-24 rather than
            // turn to zero.
            EXPECT_EQ(embeddings[2 * 1024 + 5], 3.0f * std::ldexp(1.0f, -24));
        }
    }
}

TEST(CanaryManagerTest, ReadsHalfFloatsExactlyIncludingSubnormals) {
    // Half-float bit patterns and their exact single-precision values.
    const std::vector<std::pair<uint16_t, float>> cases{
        {0x3800, 0.5f},
        {0x0001, std::ldexp(1.0f, -24)},         // smallest subnormal
        {0x03FF, 1023.0f * std::ldexp(1.0f, -24)},  // largest subnormal
        {0x8001, -std::ldexp(1.0f, -24)},
        {0x7BFF, 65504.0f},
        {0xFC00, -std::numeric_limits<float>::infinity()},
    };
    // Each bit pattern is copied into a float16 logits array and read back through toFloats, which
    // must give the exact single-precision value. argmax then picks 65504, the largest entry, at
    // index 4.
    ml::MultiArray logits({1, static_cast<int64_t>(cases.size())}, ml::DataType::float16);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::memcpy(logits.data<_Float16>() + i, &cases[i].first, sizeof(uint16_t));
    }
    const std::vector<float> values = logits.toFloats();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(values[i], cases[i].second) << std::hex << cases[i].first;
    EXPECT_EQ(CanaryManager::argmax(logits), 4);

}

TEST(CanaryManagerTest, ArgmaxTakesTheFirstOfEqualMaximaAndNeverNaN) {
    const auto argmaxOf = [](std::vector<float> values) {
        ml::MultiArray array({static_cast<int64_t>(values.size())}, ml::DataType::float32);
        std::copy(values.begin(), values.end(), array.data<float>());
        return CanaryManager::argmax(array);
    };
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // argmax skips NaN, keeps the first of equal maxima, and falls back to index 0 when no entry
    // compares, as with all NaN; -inf counts as an ordinary value.
    EXPECT_EQ(argmaxOf({1, 4, 2, 4}), 1);
    EXPECT_EQ(argmaxOf({nan, 1, nan, 3}), 3);
    EXPECT_EQ(argmaxOf({nan, nan}), 0);
    EXPECT_EQ(argmaxOf({-inf, -inf}), 0);
    EXPECT_EQ(argmaxOf({-inf, inf}), 1);
}

TEST(CanaryManagerTest, ReportsMissingOutputsAndShapesOutsideTheContract) {
    struct Case {
        std::function<void(Script&)> setUp;
        std::string expected;
    };
    // Each case breaks one thing the fake models return: a missing output, a shape outside the
    // contract, a NaN or infinite length, an empty logits array, or a declared sequence length
    // above 4096.
    const std::vector<Case> cases{
        {[](Script& s) { s.missing = {"processed"}; }, "ASR processing failed: Canary preprocessor produced no `processed`"},
        {[](Script& s) { s.missing = {"encoder"}; }, "ASR processing failed: Canary encoder produced no `encoder`"},
        {[](Script& s) { s.missing = {"decoder"}; }, "ASR processing failed: Canary decoder produced no `decoder`"},
        {[](Script& s) { s.missing = {"logits"}; }, "ASR processing failed: Canary projection produced no `logits`"},
        {[](Script& s) { s.encoderFrames = 100; },
         "ASR processing failed: Canary encoder produced `encoder` of shape [1, 1024, 100], expected [1, 1024, at least 188]"},
        {[](Script& s) { s.decoderRankTwo = true; },
         "ASR processing failed: Canary decoder produced `decoder` of shape [16, 1024], expected [1, 16, 1024]"},
        {[](Script& s) { s.processedLength = std::nan(""); },
         "ASR processing failed: Canary preprocessor produced no usable `processed_length`"},
        {[](Script& s) { s.encoderLength = std::numeric_limits<double>::infinity(); },
         "ASR processing failed: Canary encoder produced no usable `encoder_length`"},
        // No scores is no choice: token 0 must not be made up, window after window.
        {[](Script& s) { s.logitsCount = 0; }, "ASR processing failed: Canary projection produced empty `logits`"},
        // A declared length no decoder has would have every step allocate and run over it.
        {[](Script& s) { s.sequenceLength = int64_t{1} << 30; },
         "ASR processing failed: Canary decoder declares `input_ids` of length 1073741824, more than 4096"},
    };
    for (const Case& c : cases) {
        auto s = std::make_shared<Script>();
        s->tokens = {5};
        c.setUp(*s);
        // The failure ends the whole transcription, long audio included.
        EXPECT_EQ(failure(CanaryManager(fakeModels(s), prompt), 300000), c.expected);
    }
}

TEST(CanaryManagerTest, MergesWindowsAtTheirLongestCommonRun) {
    struct Case {
        std::vector<int64_t> prefix, suffix, merged;
    };
    // The seam is the longest shared run between the prefix's end and the suffix's start. In the
    // first case 3 4 5 6 is kept once and 7 appended; a run of four counts, a run of two does not.
    // An empty stream on either side returns the other one.
    const std::vector<Case> cases{
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
        {{1, 2, 3}, {2, 3, 4}, {1, 2, 3, 2, 3, 4}},  // a run of 2 is below the minimum
        // The earlier window's tokens after the shared run are not repeated at the seam.
        {{9, 1, 2, 3, 4, 8}, {1, 2, 3, 4, 5}, {9, 1, 2, 3, 4, 5}},
        // A run the earlier window heard twice meets the later window at its last occurrence, so the words
        // between the two are kept.
        {{1, 2, 3, 4, 7, 1, 2, 3, 4, 8}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 7, 1, 2, 3, 4, 5}},
        {{}, {1, 2}, {1, 2}},
        {{1, 2}, {}, {1, 2}},
        // Of two equal runs in the suffix, the earlier one is the seam.
        {{7, 9, 9, 9, 9}, {9, 9, 9, 9, 1, 9, 9, 9, 9, 2}, {7, 9, 9, 9, 9, 1, 9, 9, 9, 9, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.merged);

    // Only the last 32 of the prefix and the first 32 of the suffix are searched.
    std::vector<int64_t> prefix{1, 2, 3, 4};
    for (int i = 0; i < 32; ++i) prefix.push_back(100 + i);
    std::vector<int64_t> suffix(32, 50);
    suffix.insert(suffix.end(), {1, 2, 3, 4});
    std::vector<int64_t> joined = prefix;
    joined.insert(joined.end(), suffix.begin(), suffix.end());
    // The prefix's 1 2 3 4 lies before its last 32 tokens, and the suffix's lies after its first
    // 32, so no run is found and the two streams are simply joined.
    EXPECT_EQ(CanaryManager::mergeTokenStreams(prefix, suffix, 32, 4), joined);

    // Through the recogniser: two windows whose token streams overlap come out once.
    auto s = std::make_shared<Script>();
    s->tokens = {5, 6, 8, 10, 11};
    // 300000 samples make two windows. Since the script picks tokens by step, both windows decode
    // 5 6 8 10 11, and the whole stream is the shared run, so it appears once.
    EXPECT_EQ(CanaryManager(fakeModels(s), prompt).transcribe(std::vector<float>(300000, 0.0f)),
              "hello world again and more");
}

TEST(CanaryManagerTest, DetokenizesPiecesAndDropsSpecialTokens) {
    auto s = std::make_shared<Script>();
    const CanaryManager manager(fakeModels(s), prompt);
    // Special tokens such as 7 are dropped. At either end no space is left behind, but between two
    // words both spaces remain. Unknown ids such as 999 are skipped, and "s", which has no word
    // mark, joins the word before it.
    EXPECT_EQ(manager.detokenize({7, 5, 6, 7}), "hello world");
    EXPECT_EQ(manager.detokenize({5, 7, 6}), "hello  world");
    EXPECT_EQ(manager.detokenize({999, 5, 9}), "hellos");
    EXPECT_EQ(manager.detokenize({}), "");
}

}  // namespace
}  // namespace vocalith
