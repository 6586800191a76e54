/*
 * Exercises the Nano synthesizer against scripted fakes. The fixture builds a tokenizer from three
 * tiny files, ramp-valued embedding tables, a voice, and four FunctionModels whose closures record
 * their inputs into fixture fields and return fixed outputs. The prefill fake picks the script's
 * first token. The decode fake picks the token at its offset from the recorded prompt length, so
 * each test controls exactly which tokens are sampled. Tests then check the generated speech, the
 * prefill and decode inputs, the flow and vocoder inputs, the error texts, the manager's loading
 * and the sampler's stages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ChatterboxFixtures.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

namespace vocalith {
namespace {

using namespace chatterboxtest;
using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::FunctionModel;
using platform::ml::ModelState;
using platform::ml::MultiArray;

constexpr int64_t kNanoHidden = 4;
constexpr int64_t kNanoContext = 32;
constexpr int64_t kNanoVocab = 6563;

// Small sizes that match the fakes: 2 layers of 6 elements give the 12 key and value entries the
// prefill fake returns, and a 16-row prefill window leaves 12 text rows after 3 conditioning rows
// and the start row.
ChatterboxNanoSynthesizer::Sizes nanoSizes() {
    ChatterboxNanoSynthesizer::Sizes s;
    s.prefillLength = 16;
    s.maxContext = kNanoContext;
    s.hiddenSize = kNanoHidden;
    s.layerCount = 2;
    s.layerElements = 6;
    s.melFrameBucket = 48;
    return s;
}

// One test's script: tokens are the ids the fakes make the sampler pick, in order; promptTokens
// sets the voice's prompt length, and each flag drops one model output to provoke an error.
struct NanoScript {
    std::vector<int32_t> tokens;
    size_t promptTokens = 4;
    bool dropKvK = false;
    bool dropDecodeLogits = false;
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
};

class ChatterboxNanoSynthesizerTest : public ::testing::Test {
  protected:
    ChatterboxNanoSynthesizer make(const NanoScript& script) {
        return ChatterboxNanoSynthesizer(models(script), nanoSizes());
    }

    // Rewrites the tokenizer files under dir on every call, so the manager test can copy them
    // afterwards.
    ChatterboxNanoModels models(const NanoScript& script) {
        // Only a, b and the full stop have ids here, which is why a capital letter vanishes from
        // encoded text.
        std::ofstream(dir / "vocab.json") << R"({"a": 3, "b": 4, ".": 5})";
        std::ofstream(dir / "merges.txt") << "";
        std::ofstream(dir / "added_tokens.json") << "{}";
        ChatterboxNanoModels models;
        models.tokenizer = std::make_shared<ChatterboxNanoTokenizer>(dir / "vocab.json", dir / "merges.txt",
                                                                     dir / "added_tokens.json");
        auto tables = std::make_shared<ChatterboxTables::Nano>();
        // The expectations below rely on each table value being its flat index times the scale, so
        // row r starts at scale × r × kNanoHidden; with scale 0.5, row 6561 starts at 0.5 × 6561 ×
        // 4.
        tables->textEmb = {10, kNanoHidden, ramp(10 * kNanoHidden)};
        tables->speechEmb = {kNanoVocab, kNanoHidden, ramp(kNanoVocab * kNanoHidden, 0.5f)};
        models.tables = tables;
        auto voice = std::make_shared<ChatterboxTables::Voice>();
        voice->condEmb = {3, kNanoHidden, ramp(3 * kNanoHidden, -1.0f)};
        // Every prompt token is 1; with the default four, they lead the flow's token input.
        voice->promptTokens.assign(script.promptTokens, 1);
        voice->promptFeat = {8, 80, ramp(640)};
        voice->embedding = ramp(192);
        models.voice = voice;
        models.capacity = script.capacity;
        models.flow = FunctionModel::make({}, [this](const FeatureProvider& inputs, ModelState*) {
            flowInputs = inputs;
            MultiArray mel({1, 80, 48}, DataType::float32);
            // Each mel value encodes band × 1000 + frame, so a value read back from the vocoder's
            // input tells which frame of band 0 it came from; 8.0 is frame 8.
            for (int64_t i = 0; i < 80 * 48; ++i) mel.setValue(i, (i / 48) * 1000 + i % 48);
            return FeatureProvider{{"mel", mel}};
        });
        models.vocoder = FunctionModel::make({}, [this](const FeatureProvider& inputs, ModelState*) {
            vocoderInputs = inputs;
            MultiArray audio({48 * 480}, DataType::float32);
            // Constant audio: any result sample that is not -0.5 was changed by the synthesizer.
            for (int64_t i = 0; i < 48 * 480; ++i) audio.setValue(i, -0.5);
            return FeatureProvider{{"audio", audio}};
        });
        // One score of 100 against zeros everywhere else makes the scripted token win the draw.
        const auto scores = [](int32_t token) {
            MultiArray logits({1, kNanoVocab}, DataType::float32);
            logits.data<float>()[token] = 100.0f;
            return logits;
        };
        models.prefill =
            FunctionModel::make({}, [this, script, scores](const FeatureProvider& inputs, ModelState*) {
                prefillEmbeds = inputs.multiArray("inputs_embeds").toFloats();
                // Recorded so the decode fake can turn its cur_len into an index into the script.
                promptLength = static_cast<int64_t>(inputs.multiArray("input_len").value(0));
                MultiArray kv({12}, DataType::float32);
                // Values 0..11 in one block; with 2 layers of 6, layer 1 must receive 6..11, which
                // seededV1 checks.
                for (int64_t i = 0; i < 12; ++i) kv.setValue(i, static_cast<double>(i));
                FeatureProvider::Dictionary out{{"logits", scores(script.tokens.at(0))}, {"kv_v", kv}};
                // Without kv_k, the synthesizer reports the prefill outputs as missing.
                if (!script.dropKvK) out.emplace("kv_k", kv);
                return FeatureProvider(out);
            });
        platform::ml::ModelDescription description;
        // Declares kv_k_0, kv_v_0, kv_k_1 and kv_v_1 as half-precision buffers of 6, the state the
        // decode model seeds from the prefill's block.
        for (int64_t layer = 0; layer < 2; ++layer) {
            for (const char* prefix : {"kv_k_", "kv_v_"}) {
                platform::ml::FeatureDescription buffer;
                buffer.name = prefix + std::to_string(layer);
                buffer.dataType = DataType::float16;
                buffer.shape = {6};
                description.states.push_back(buffer);
            }
        }
        models.decode = FunctionModel::make(
            description, [this, script, scores](const FeatureProvider& inputs, ModelState* state) {
                const auto position = static_cast<int64_t>(inputs.multiArray("cur_len").value(0));
                positions.push_back(position);
                stepEmbeds.push_back(inputs.multiArray("inputs_embeds").toFloats());
                seededV1 = state->array("kv_v_1").toFloats();
                if (script.dropDecodeLogits) return FeatureProvider{};
                return FeatureProvider{
                    {"logits", scores(script.tokens.at(static_cast<size_t>(position - promptLength + 1)))}};
            });
        return models;
    }

    ChatterboxNanoSynthesizer::SpeechTokens run(const ChatterboxNanoSynthesizer& synthesizer,
                                                const std::string& text = "ab") {
        // A fresh generator with the same seed on every call, so repeated runs must yield the same
        // tokens.
        SplitMix64 rng(5);
        return synthesizer.generateSpeechTokens(text, 0.8f, 1000, 0.95f, 1.2f, rng);
    }
    // Turns a ChatterboxError into its text, or "no error" if the run succeeds; other exceptions
    // pass through and fail the test.
    std::string failure(const ChatterboxNanoSynthesizer& synthesizer, const std::string& text = "ab") {
        try {
            run(synthesizer, text);
        } catch (const ChatterboxError& error) {
            return error.description();
        }
        return "no error";
    }

    quillet::test::TempDir dir{"chatterbox-nano-synthesizer"};
    // Written by the fakes on each call and read back by the tests. Most hold only the latest
    // call's inputs, but positions and stepEmbeds accumulate across calls.
    std::vector<float> prefillEmbeds;
    int64_t promptLength = 0;
    std::vector<int64_t> positions;
    std::vector<std::vector<float>> stepEmbeds;
    std::vector<float> seededV1;
    FeatureProvider flowInputs;
    FeatureProvider vocoderInputs;
};

TEST_F(ChatterboxNanoSynthesizerTest, SamplesTheScriptAndAppendsSilence) {
    const auto synthesizer = make({{10, 6561, 20, 6562}});
    const auto result = run(synthesizer);
    // 6561 is fed back but left out of the speech, 6562 ends the run, and three 4299 tokens
    // follow. The count of 4 covers every sampled token, the stop included.
    EXPECT_EQ(result.speech, (std::vector<int32_t>{10, 20, 4299, 4299, 4299}));
    EXPECT_EQ(result.generatedTokenCount, 4);

    // 3 conditioning rows, "ab" cleaned to "Ab." (the capital has no id and is dropped: b and "."), then
    // the start-of-speech row.
    const int64_t L = promptLength;
    EXPECT_EQ(L, 3 + 2 + 1);
    EXPECT_EQ(prefillEmbeds[1], -1.0f);
    EXPECT_EQ(prefillEmbeds[3 * kNanoHidden], 4.0f * kNanoHidden);  // textEmb[4] ("b")
    // Row 5 is the start-of-speech row, read from speech embedding row 6561.
    EXPECT_EQ(prefillEmbeds[5 * kNanoHidden], 0.5f * 6561 * kNanoHidden);
    // Row 6 lies past the prompt in the 16-row window and stays zero.
    EXPECT_EQ(prefillEmbeds[6 * kNanoHidden], 0.0f);

    EXPECT_EQ(positions, (std::vector<int64_t>{L, L + 1, L + 2}));
    EXPECT_EQ(stepEmbeds[1][0], 0.5f * 6561 * kNanoHidden);  // token 6561 is fed back
    // Layer 1's value buffer holds the second half of the prefill's 0..11 block.
    EXPECT_EQ(seededV1, (std::vector<float>{6, 7, 8, 9, 10, 11}));
    // run seeds a new generator, so a second run repeats the first.
    EXPECT_EQ(run(synthesizer).speech, result.speech);
}

TEST_F(ChatterboxNanoSynthesizerTest, RefusesWhatItCannotVoice) {
    const auto synthesizer = make({{10, 6562}});
    EXPECT_EQ(failure(synthesizer, ""), "Chatterbox synthesis failed: no text to speak");
    EXPECT_EQ(failure(synthesizer, " \n"), "Chatterbox synthesis failed: no text to speak");
    // 16 rows: 3 conditioning + 1 start leave 12 text ids: 12 letters give 11 ids (the capital has none)
    // and the full stop one more.
    EXPECT_EQ(failure(synthesizer, "abababababab"), "no error");
    EXPECT_EQ(failure(synthesizer, "ababababababa"), ChatterboxError::textTooLong(13, 12).description());
    // A text that cannot fit is refused from its length before it goes through the merges, and says so:
    // its bytes over the longest token (4 bytes here) are the least count it could tokenize to. Just
    // below that bound the text is tokenized and its own count refused.
    EXPECT_EQ(
        failure(synthesizer, std::string(49, 'a')),
        "Text tokenizes to at least 13 BPE tokens (50 bytes, at most 4 a token) but the usable budget is 12 "
        "(the prefill window minus the voice's conditioning); split the text");
    // 47 a's make 48 bytes with the full stop, so the bound is 12 and the text is tokenized: 46
    // lowercase ids plus the stop make 47.
    EXPECT_EQ(failure(synthesizer, std::string(47, 'a')), ChatterboxError::textTooLong(47, 12).description());
    // 65537 bytes at 4 a token rounds up to 16385.
    EXPECT_EQ(failure(synthesizer, std::string(1 << 16, 'a')),
              ChatterboxError::textTooLongBeforeTokenizing(16385, 65537, 4, 0, 12).description());

    // A stop as the very first token leaves no speech.
    EXPECT_EQ(failure(make({{6562}})), "Chatterbox synthesis failed: no speech tokens generated");
    NanoScript noKv{{10, 6562}};
    noKv.dropKvK = true;
    EXPECT_EQ(failure(make(noKv)), "Chatterbox synthesis failed: prefill outputs missing");
    NanoScript noLogits{{10, 6562}};
    noLogits.dropDecodeLogits = true;
    EXPECT_EQ(failure(make(noLogits)), "Chatterbox synthesis failed: decode outputs missing");
}

TEST_F(ChatterboxNanoSynthesizerTest, StopsAtTheBudgetOrAtTheEndOfTheContext) {
    // 500 - 495 - 3 = 2: the third speech token fails at once.
    NanoScript tight{{10, 11, 12, 13, 6562}};
    tight.promptTokens = 495;
    EXPECT_EQ(failure(make(tight)), ChatterboxError::generationTooLong(3, 2).description());
    // The prefill gave 10 and two decode steps gave 11 and 12; the error comes before a third step
    // runs.
    EXPECT_EQ(positions.size(), 2u);

    // No stop: the run ends normally when the context is full (31 - 6 = 25 steps).
    NanoScript endless;
    for (int32_t t = 0; t < 40; ++t) endless.tokens.push_back(100 + t);
    positions.clear();
    const auto result = run(make(endless));
    // With L = 6, the prefill gives the first token and 24 decode steps give the rest.
    EXPECT_EQ(result.generatedTokenCount, 25);
    EXPECT_EQ(result.speech.size(), 25u + 3u);
    // The last step's prediction runs too, though its scores go unused.
    EXPECT_EQ(positions.size(), 25u);
}

TEST_F(ChatterboxNanoSynthesizerTest, VoicesEachTokenAs960SamplesWithSeededNoise) {
    const auto synthesizer = make({{10, 20, 6562}});
    const auto result = synthesizer.synthesize("ab", 0.8f, 1000, 0.95f, 1.2f, 9);
    // Two speech tokens and three silence tokens.
    EXPECT_EQ(result.speechTokenCount, 5);
    // 960 samples a token, that is two mel frames of 480, so five tokens fill ten frames.
    ASSERT_EQ(result.samples.size(), 5u * 960u);
    // The first 481 samples come out as zero even though the vocoder returns only -0.5; the later
    // samples keep the vocoder's values.
    for (size_t i = 0; i <= 480; ++i) ASSERT_EQ(result.samples[i], 0.0f) << i;
    EXPECT_EQ(result.samples[959], -0.5f);
    EXPECT_EQ(result.samples[4799], -0.5f);

    const std::vector<float> tokens = flowInputs.multiArray("tokens").toFloats();
    ASSERT_EQ(tokens.size(), 500u);  // the standard bucket
    // Four prompt tokens of 1, two speech tokens and three silence tokens, then zero padding;
    // token_len counts those nine.
    EXPECT_EQ(std::vector<float>(tokens.begin(), tokens.begin() + 10),
              (std::vector<float>{1, 1, 1, 1, 10, 20, 4299, 4299, 4299, 0}));
    EXPECT_EQ(flowInputs.multiArray("token_len").value(0), 9);

    // The sampler's three draws, then 80 x 18 flow values, 8 phases and every vocoder noise value.
    SplitMix64 replay(9);
    // One draw per sampled token: 10, 20 and the stop.
    for (int i = 0; i < 3; ++i) replay.nextUnit();
    const std::vector<float> z = flowInputs.multiArray("z").toFloats();
    // Only 18 of the 48 frames per band get noise, two for each of the nine tokens; the rest stay
    // zero.
    for (int64_t band = 0; band < 80; ++band)
        for (int64_t j = 0; j < 48; ++j)
            ASSERT_EQ(z[static_cast<size_t>(band * 48 + j)],
                      j < 18 ? static_cast<float>(replay.nextGaussian()) : 0.0f);
    for (int h = 1; h < 9; ++h) replay.nextUnit();
    const std::vector<float> noise = vocoderInputs.multiArray("noise").toFloats();
    ASSERT_EQ(noise.size(), 9u * 48u * 480u);
    for (float value : noise) ASSERT_EQ(value, static_cast<float>(replay.nextGaussian()));
    // Ten speech frames from frame 8 on (after the four prompt tokens' frames).
    const std::vector<float> mel = vocoderInputs.multiArray("mel").toFloats();
    // 8.0 and 17.0 are band 0's frames 8 and 17 from the flow fake, and everything after those ten
    // frames is zero.
    EXPECT_EQ(mel[0], 8.0f);
    EXPECT_EQ(mel[9], 17.0f);
    EXPECT_EQ(mel[10], 0.0f);

    // The same seed gives the same samples.
    EXPECT_EQ(synthesizer.synthesize("ab", 0.8f, 1000, 0.95f, 1.2f, 9).samples, result.samples);
}

TEST_F(ChatterboxNanoSynthesizerTest, TheExtendedCapacityWidensTheBudget) {
    // 1000 - 495 - 3 = 502 tokens; the flow takes 1000 token slots.
    NanoScript wide{{10, 11, 12, 13, 6562}};
    wide.promptTokens = 4;
    wide.capacity = ChatterboxNanoOutputCapacity::extended;
    // Only the flow's input shape is checked; the script's four tokens fit under either capacity.
    make(wide).synthesize("ab", 0.8f, 1000, 0.95f, 1.2f, 1);
    EXPECT_EQ(flowInputs.multiArray("tokens").shape(), (platform::ml::Shape{1, 1000}));
    NanoScript roomy{{10, 11, 12, 13, 6562}};
    roomy.promptTokens = 495;
    roomy.capacity = ChatterboxNanoOutputCapacity::extended;
    // Under the standard capacity, 495 prompt tokens would leave a budget of 2 and fail as in the
    // budget test; here all four speech tokens come back with the three silence tokens.
    EXPECT_EQ(run(make(roomy)).speech.size(), 4u + 3u);
}

// The manager over a complete local folder whose small files hold the scripted set's tables and voice.
TEST_F(ChatterboxNanoSynthesizerTest, ManagerLoadsOnceAndSpeaks) {
    // These fakes supply the table and voice values written to safetensors below, and the models
    // the loader hands out.
    const ChatterboxNanoModels fake = models({{10, 20, 30, 6562}});
    quillet::test::TempDir root{"chatterbox-nano-manager"};
    const std::filesystem::path repo = root / "chatterbox-nano";
    // Each required model gets a bundle folder with placeholder files; the loader below ignores
    // their contents.
    for (const std::string& name : ModelNames::ChatterboxNano::requiredModels()) {
        quillet::test::writeFile(repo / name / "model.json", "{}");
        quillet::test::writeFile(repo / name / "model.pt", "x");
    }
    SafetensorsWriter tables;
    tables.addF32("text_emb", {10, kNanoHidden}, fake.tables->textEmb.values);
    tables.addF32("speech_emb", {kNanoVocab, kNanoHidden}, fake.tables->speechEmb.values);
    SafetensorsWriter voice;
    voice.addF32("t3_cond_emb", {3, kNanoHidden}, fake.voice->condEmb.values);
    voice.addF32("prompt_feat", {8, 80}, fake.voice->promptFeat.values);
    voice.add("prompt_token", "I32", {4}, SafetensorsWriter::bytesOf(fake.voice->promptTokens));
    voice.addF32("embedding", {192}, fake.voice->embedding);
    std::filesystem::create_directories(repo / "tables");
    std::filesystem::create_directories(repo / "tokenizer");
    for (const char* name : {"vocab.json", "merges.txt", "added_tokens.json"})
        std::filesystem::copy_file(dir / name, repo / "tokenizer" / name);

    ChatterboxNanoManager::Options options;
    options.directory = root.path();
    options.sizes = nanoSizes();
    options.settings.dimensions = {kNanoHidden, 10, kNanoVocab, 0, 0, 1000, 80, 192};
    int loads = 0;
    // Counts every load and returns the fake that matches the bundle's file name, falling back to
    // the vocoder for any other name.
    options.settings.loader = [&](const std::filesystem::path& bundle,
                                  const platform::ml::ModelConfiguration&) {
        ++loads;
        const std::string name = bundle.filename().string();
        if (name == ModelNames::ChatterboxNano::prefillFile) return fake.prefill;
        if (name == ModelNames::ChatterboxNano::decodeFile) return fake.decode;
        if (name == ModelNames::ChatterboxNano::flowFile) return fake.flow;
        return fake.vocoder;
    };
    ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::standard, options);

    // Without the tables, and with the hub out of reach, the load fails and is tried again later.
    ModelHub::setOfflineMode(true);
    // The table files are not written yet, so this first load fails.
    EXPECT_ANY_THROW(manager.synthesize("ab"));
    ModelHub::setOfflineMode(false);
    SafetensorsWriter::write(repo / "tables/tables.safetensors", tables.build());
    SafetensorsWriter::write(repo / "tables/voice-default.safetensors", voice.build());

    // Three scripted speech tokens and three silence tokens give 6 × 960 samples.
    const ChatterboxNanoManager::Audio audio = manager.synthesize("ab", 0.8f, 1000, 0.95f, 1.2f, 4);
    EXPECT_EQ(audio.sampleRate, 24000);
    EXPECT_EQ(audio.samples.size(), 6u * 960u);
    // Called after a successful load; loads stays at 4, so the models are not loaded again.
    manager.initialize();
    EXPECT_EQ(manager.synthesize("ab", 0.8f, 1000, 0.95f, 1.2f, 4).samples, audio.samples);
    // Four models, each loaded once across both synthesize calls and initialize.
    EXPECT_EQ(loads, 4);
    EXPECT_EQ(manager.outputCapacity(), ChatterboxNanoOutputCapacity::standard);
    // 60480 samples at 24000 Hz is 2.52 s, and 0.7056 s over 63 tokens is 11.2 ms a token; 0.0951
    // s shows as 95 ms.
    EXPECT_EQ(ChatterboxManager::timingLine(60480, 63, 0.085, 0.7056, 63, 0.14, 0.0951),
              "Synthesized 2.52s (63 tokens): prefill 85ms, decode 11.2ms/token, flow 140ms, vocoder 95ms");
}

TEST(ChatterboxNanoSamplerTest, StagesAndEdges) {
    const float inf = std::numeric_limits<float>::infinity();
    // Top-1 with a tie at the top keeps both.
    {
        std::vector<float> logits{5, 1, 5, 0};
        SplitMix64 rng(1);
        // After the history come temperature, top-k, top-p and penalty; top-k is 1 here.
        ChatterboxNanoSynthesizer::sample(logits, std::vector<int32_t>{}, 1.0f, 1, 1.0f, 1.0f, rng);
        EXPECT_EQ(logits, (std::vector<float>{5, -inf, 5, -inf}));
    }
    // Top-p masks what lies beyond the head reaching topP; the penalty then acts on what is left.
    {
        // Probabilities 0.6, 0.3 and 0.1: the running sum reaches 0.8 at the second entry, so only
        // the third is masked.
        std::vector<float> logits{std::log(0.6f), std::log(0.3f), std::log(0.1f)};
        SplitMix64 rng(2);
        // Token 0 is in the history, so its negative score is multiplied by the penalty of 2,
        // which makes it less likely.
        ChatterboxNanoSynthesizer::sample(logits, std::vector<int32_t>{0}, 1.0f, 0, 0.8f, 2.0f, rng);
        EXPECT_EQ(logits[2], -inf);
        EXPECT_FLOAT_EQ(logits[0], std::log(0.6f) * 2.0f);
        EXPECT_FLOAT_EQ(logits[1], std::log(0.3f));
    }
    // Switched-off stages leave the scores alone; one draw per call.
    {
        std::vector<float> logits{1, 2, 3};
        // probe advances in step with rng and shows how many draws a call used.
        SplitMix64 rng(3), probe(3);
        ChatterboxNanoSynthesizer::sample(logits, std::vector<int32_t>{1}, 1.0f, 0, 1.0f, 1.0f, rng);
        EXPECT_EQ(logits, (std::vector<float>{1, 2, 3}));
        probe.next();
        EXPECT_EQ(rng.state, probe.state);
        // A negative temperature and a top-k as large as the vocabulary also leave the scores
        // unchanged.
        ChatterboxNanoSynthesizer::sample(logits, std::vector<int32_t>{}, -1.0f, 6563, 1.0f, 1.0f, rng);
        EXPECT_EQ(logits, (std::vector<float>{1, 2, 3}));
    }
    // Nothing to draw from gives token 0, after the one draw of every call.
    for (std::vector<float> logits : {std::vector<float>{-inf, -inf}, std::vector<float>{NAN, NAN}}) {
        // Both all -inf and all NaN give token 0.
        SplitMix64 rng(4), probe(4);
        EXPECT_EQ(ChatterboxNanoSynthesizer::sample(logits, std::vector<int32_t>{}, 0.8f, 1, 0.9f, 1.2f, rng),
                  0);
        probe.next();
        EXPECT_EQ(rng.state, probe.state);
    }
    // A half-precision score that overflowed to +inf is the surest token, not a reason to fail.
    for (uint64_t seed : {1u, 2u, 3u}) {
        // Seeds 1 to 3 all give token 2, so the +inf score wins whatever the draw.
        std::vector<float> overflowed{0.0f, 5.0f, inf, -inf};
        SplitMix64 rng(seed);
        EXPECT_EQ(
            ChatterboxNanoSynthesizer::sample(overflowed, std::vector<int32_t>{}, 0.8f, 2, 0.9f, 1.2f, rng),
            2);
    }
}

}  // namespace
}  // namespace vocalith
