/*
 * Drives NeuTtsSynthesizer against fake models from FakeNeuTtsTest and checks both what it fed
 * them and what it returned. A Script sets the logits returned at each decode step and their data
 * type, and which outputs or state sizes the fakes change. The fixture records prefill ids, cache
 * positions, fed tokens and the codec input shape for the assertions. The later tests call the
 * static helpers floatBuffer and sampleTopK directly. They compare the sampler with
 * scanningSampler, a slot-scanning reference kept in this file, and bound its time for large k.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "NeuTtsFakeModels.hpp"
#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"

namespace vocalith {
namespace {

using namespace neuttstest;
using Synthesizer = NeuTtsSynthesizer;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;

// Its negation marks logits that can never be drawn.
constexpr float kInf = std::numeric_limits<float>::infinity();

class NeuTtsSynthesizerTest : public FakeNeuTtsTest {};

TEST_F(NeuTtsSynthesizerTest, HoldsTheEndBackForFiftyTokensThenVoicesTheCodes) {
    // The end token leads from the start; until fifty tokens are out the code of the step comes instead.
    Script script;
    // step % 7 makes the favoured speech code cycle through 0 to 6, which the loop below checks
    // token by token.
    script.logits = [](int64_t step) { return favouring(kSpeechBase + step % 7, 20.0f); };
    // float16 logits make the decode output go through the half-precision read.
    script.logitsType = DataType::float16;
    const Synthesizer synthesizer(models(script), smallCache());
    const Synthesizer::Result result = synthesizer.synthesize("b", "alder", "neutral", 0.0f, 50, 0);

    // Eight real ids: the reference text 'a', a space and the text 'b' inside the text markers,
    // then the reference codes 7 and 8 as speech ids.
    const std::vector<int64_t> prompt{
        kTextStart, 'a', ' ', 'b', kTextEnd, kGenerationStart, kSpeechBase + 7, kSpeechBase + 8};
    // The prefill input is padded with zeros to the 768-id window, and promptLength carries the
    // real count of eight.
    ASSERT_EQ(prefillShape, (platform::ml::Shape{1, 768}));
    EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), prefillIds.begin()));
    EXPECT_TRUE(std::all_of(prefillIds.begin() + 8, prefillIds.end(), [](int64_t id) { return id == 0; }));
    EXPECT_EQ(promptLength, 8);
    EXPECT_EQ(seededK1, (std::vector<float>{6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(seededV0, (std::vector<float>{0, -0.5f, -1, -1.5f, -2, -2.5f}));

    // Fifty speech tokens, each fed at the next cache position, then the end token (not fed).
    ASSERT_EQ(fed.size(), 50u);
    // Token i must be code i mod 7, fed at cache position 8 + i, right after the eight prompt ids.
    for (size_t i = 0; i < fed.size(); ++i) {
        EXPECT_EQ(fed[i], kSpeechBase + static_cast<int64_t>(i % 7));
        EXPECT_EQ(positions[i], 8 + static_cast<int64_t>(i));
    }
    // The end token counts as generated but yields no code, so 51 tokens give 50 codes.
    EXPECT_EQ(result.generatedTokenCount, 51);
    EXPECT_EQ(result.codeCount, 50);
    EXPECT_EQ(result.droppedCodeCount, 0);
    EXPECT_EQ(codecShape, (platform::ml::Shape{1, 50}));
    // The fake codec gives four samples per code, so 50 codes make 200 samples. Sample 36 is the
    // first sample of code index 9, whose code is 9 mod 7 = 2.
    ASSERT_EQ(result.samples.size(), 200u);
    EXPECT_EQ(result.samples[4 * 9], 2.0f);
    EXPECT_GE(result.prefillSeconds, 0.0);
    EXPECT_GE(result.codecSeconds, 0.0);
}

TEST_F(NeuTtsSynthesizerTest, StopsAtTheEndOfTheContextAndReportsCodesTheCodecCannotTake) {
    Script script;
    // Every step favours a speech code, so generation only ends when the context runs out.
    script.logits = [](int64_t step) { return favouring(kSpeechBase + step % 100, -100.0f); };
    // A one-code reference shortens the prompt to seven ids.
    reference = {{1}, "a"};
    const Synthesizer synthesizer(models(script), smallCache());
    const Synthesizer::Result result = synthesizer.synthesize("b", "alder", "neutral", 1.0f, 1, 3);

    // Seven prompt ids: positions 7 to 2046 are fed, position 2047 never is.
    EXPECT_EQ(promptLength, 7);
    EXPECT_EQ(fed.size(), 2040u);
    EXPECT_EQ(positions.back(), 2046);
    EXPECT_EQ(result.generatedTokenCount, 2040);
    EXPECT_EQ(result.codeCount, 2040);
    EXPECT_EQ(result.droppedCodeCount, 40);
    EXPECT_EQ(codecShape, (platform::ml::Shape{1, 2000}));
    EXPECT_EQ(result.samples.size(), 8000u);
}

// Each case builds a synthesizer from one altered Script and expects a SynthesisError with exactly
// the listed text.
TEST_F(NeuTtsSynthesizerTest, FailsClearly) {
    // speaking(token) favours that token for the first 50 steps and the end token after them; with
    // 'A' the model emits only text tokens.
    const auto speaking = [](int64_t token) {
        return [token](int64_t step) { return favouring(step < 50 ? token : kGenerationEnd); };
    };
    Script ok;
    ok.logits = speaking(kSpeechBase + 1);
    Script textOnly = ok;
    textOnly.logits = speaking('A');
    Script noKvV = ok;
    noKvV.dropKvV = true;
    Script noLogits = ok;
    noLogits.dropDecodeLogits = true;
    Script noAudio = ok;
    noAudio.dropAudio = true;
    Script intLogits = ok;
    intLogits.logitsType = DataType::int32;
    // A decode cache laid out for another context length.
    Script widerState = ok;
    // One more state element per layer than the prefill produces, so the decode cache cannot be
    // seeded from it.
    widerState.stateElements = kPerLayer + 1;
    Script nanLogits = ok;
    // Every logit is NaN, so the sampler has no candidate to draw from.
    nanLogits.logits = [](int64_t) { return std::vector<float>(kVocab, std::nanf("")); };

    // topK must lie between 1 and the vocabulary size 2100; 0 and 2101 sit just outside that
    // range.
    const struct {
        const char* name;
        Script script;
        std::string speaker = "alder";
        int64_t topK = 50;
        std::string message;
    } cases[] = {
        {"missing prefill output", noKvV, "alder", 50,
         "Model output 'logits_last/kv_k/kv_v' missing or has unexpected type"},
        {"missing decode output", noLogits, "alder", 50,
         "Model output 'logits' missing or has unexpected type"},
        {"missing codec output", noAudio, "alder", 50, "Model output 'audio' missing or has unexpected type"},
        {"integer logits", intLogits, "alder", 50,
         "Model output 'unexpected dataType 131104' missing or has unexpected type"},
        {"text tokens only", textOnly, "alder", 50, "The language model produced no speech tokens"},
        {"state of another shape", widerState, "alder", 50,
         "The decode model's cache does not match the prefill: state buffer kv_k_0 is not a float16 buffer "
         "of 6 values"},
        {"no finite logit", nanLogits, "alder", 50, "The language model gave no finite logit to sample from"},
        {"topK zero", ok, "alder", 0, "topK 0 is outside 1...2100 (the vocabulary size)"},
        {"topK above the vocabulary", ok, "alder", 2101,
         "topK 2101 is outside 1...2100 (the vocabulary size)"},
    };
    for (const auto& c : cases) {
        const Synthesizer synthesizer(models(c.script), smallCache());
        EXPECT_EQ(errorText<SynthesisError>(
                      [&] { synthesizer.synthesize("b", c.speaker, "neutral", 1.0f, c.topK, 1); }),
                  c.message)
            << c.name;
    }

    // An unknown speaker (here one that differs only in case) is refused before any file is read.
    NeuTtsModels elsewhere = models(ok);  // clears the recordings
    // The folder does not exist, so any step that reads model files fails there.
    elsewhere.repoDir = dir / "absent";
    const Synthesizer far(elsewhere, smallCache());
    // The speaker check comes first: 'Alder' gives the PromptError even though the folder is
    // missing. 'alder' passes the check and then fails reading files with filesystem_error.
    EXPECT_EQ(
        errorText<NeuTtsPrompt::PromptError>([&] { far.synthesize("b", "Alder", "neutral", 1.0f, 50, 1); }),
        "Unknown speaker 'Alder'. Available: alder, briar, cove, fern");
    EXPECT_THROW(far.synthesize("b", "alder", "neutral", 1.0f, 50, 1), std::filesystem::filesystem_error);
    // Neither call reached the prefill model, so no ids were recorded.
    EXPECT_TRUE(prefillIds.empty());
}

TEST(NeuTtsFloatBufferTest, ReadsInLogicalOrder) {
    // A transposed 2 × 3 view: storage order would give 1 4 2 5 3 6.
    std::vector<float> storage{1, 4, 2, 5, 3, 6};
    // Strides {1, 2} put element (r, c) at storage index r + 2c. Row 0 therefore reads indices 0,
    // 2 and 4, which hold 1, 2 and 3.
    const MultiArray transposed = MultiArray::wrap(storage.data(), {2, 3}, DataType::float32, {1, 2});
    EXPECT_EQ(Synthesizer::floatBuffer(transposed), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    std::vector<_Float16> halves{0.5f, -1, 9, 2};
    // Stride 2 over four halves reads elements 0 and 2 and widens them to float.
    const MultiArray everyOther = MultiArray::wrap(halves.data(), {2}, DataType::float16, {2});
    EXPECT_EQ(Synthesizer::floatBuffer(everyOther), (std::vector<float>{0.5f, 9}));
    // A float64 array is refused with the same message as an unexpected model output.
    EXPECT_EQ(errorText<SynthesisError>([] { Synthesizer::floatBuffer(MultiArray({2}, DataType::float64)); }),
              "Model output 'unexpected dataType 65600' missing or has unexpected type");
}

TEST(NeuTtsSamplerTest, DrawsInSlotOrder) {
    // k = 3 over these logits leaves the slots holding indices 3, 1, 2 in that order (not sorted).
    const std::vector<float> logits{1, 5, 3, 4, 2};
    const std::vector<int64_t> slots{3, 1, 2};
    const float e1 = std::exp(-1.0f), e2 = std::exp(-2.0f), sum = e1 + 1.0f + e2;
    const float mass[] = {e1 / sum, 1.0f / sum, e2 / sum};
    std::vector<int> seen(5, 0);
    // For each seed the expected token comes from a twin generator's first unit draw. The sampler
    // must leave its generator in the same state, using exactly one draw.
    for (uint64_t seed = 0; seed < 200; ++seed) {
        SplitMix64 draw(seed);
        const auto u = static_cast<float>(draw.nextUnit());
        const int64_t expected = u <= mass[0] ? slots[0] : u <= mass[0] + mass[1] ? slots[1] : slots[2];
        SplitMix64 rng(seed);
        const int64_t token = Synthesizer::sampleTopK(logits, 3, 1.0f, std::nullopt, rng);
        EXPECT_EQ(token, expected) << seed;
        EXPECT_EQ(rng.state, draw.state) << "one draw per token";
        ++seen[static_cast<size_t>(token)];
    }
    // Each of the three slots is hit by some seed, so every branch of the walk is exercised.
    EXPECT_GT(seen[3], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

// The sampler as first described: after each replacement, scan the slots for the smallest value.
int64_t scanningSampler(const std::vector<float>& logits, size_t k, float temperature,
                        std::optional<int64_t> excluding, SplitMix64& rng) {
    // There are k slots that start at -inf. m is the slot holding the smallest value; a larger
    // logit replaces it, and all slots are then rescanned, which costs O(k) per replacement.
    std::vector<float> values(k, -kInf);
    std::vector<int64_t> indices(k, -1);
    size_t m = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (excluding && static_cast<int64_t>(i) == *excluding) continue;
        // The negated test passes over NaN, since NaN > x is false. It also passes over a value
        // equal to the smallest, so of tied logits the earlier one keeps its slot.
        if (!(logits[i] > values[m])) continue;
        values[m] = logits[i];
        indices[m] = static_cast<int64_t>(i);
        m = 0;
        // Only a strictly smaller value moves m, so ties in the rescan go to the lowest slot.
        for (size_t s = 1; s < k; ++s)
            if (values[s] < values[m]) m = s;
    }
    // Subtracting the top before exp keeps the largest weight at exactly 1.
    const float top = *std::max_element(values.begin(), values.end());
    std::vector<float> p(k);
    float sum = 0;
    // Slots still at -inf get weight exp(-inf) = 0, so having fewer candidates than k only leaves
    // dead slots.
    for (size_t s = 0; s < k; ++s) sum += p[s] = std::exp((values[s] - top) * (1.0f / temperature));
    auto u = static_cast<float>(rng.nextUnit());
    // u is reduced by each slot's share in slot order, and the first slot that takes it to zero or
    // below wins. The return after the loop covers rounding that leaves u slightly positive.
    for (size_t s = 0; s < k; ++s)
        if ((u -= p[s] / sum) <= 0.0f) return indices[s];
    return indices[k - 1];
}

// Over 300 random rounds, sampleTopK must return exactly what the scan returns from the same seed.
// This ties its slot order and its tie handling to the scan's.
TEST(NeuTtsSamplerTest, SlotOrderMatchesTheScanAndLargeKStaysFast) {
    // Few distinct values, so ties between slots are common; NaN and -inf never take a slot.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<float> logits(1 + random() % 60);
        for (float& logit : logits) {
            // One pick in twelve is NaN and one is -inf; the rest are 0, 0.75, 1.5, 2.25 or 3.
            const auto pick = random() % 12;
            logit = pick == 0 ? std::nanf("") : pick == 1 ? -kInf : static_cast<float>(pick % 5) * 0.75f;
        }
        const size_t k = 1 + random() % logits.size();
        const std::optional<int64_t> excluding =
            random() % 2 ? std::optional<int64_t>(random() % logits.size()) : std::nullopt;
        // Candidates are logits above -inf other than the excluded index; NaN also fails x > -inf.
        // A round with none is skipped, because sampleTopK throws in that case, as the edge test
        // checks.
        const size_t candidates =
            static_cast<size_t>(std::count_if(logits.begin(), logits.end(), [&](const float& x) {
                return x > -kInf && (!excluding || &x - logits.data() != *excluding);
            }));
        if (candidates == 0) continue;
        SplitMix64 expected(round), actual(round);
        EXPECT_EQ(Synthesizer::sampleTopK(logits, static_cast<int64_t>(k), 0.8f, excluding, actual),
                  scanningSampler(logits, k, 0.8f, excluding, expected))
            << "round " << round << " k " << k;
    }

    // k as large as the vocabulary: rescanning the slots at each replacement would take many seconds.
    std::vector<float> logits(1 << 17);
    // 131072 logits with k equal to their count, so every logit takes a slot; rescanning on each
    // replacement would cost about 131072 squared comparisons.
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 1000) * 0.01f;
    SplitMix64 rng(1);
    const auto start = quillet::test::threadProcessorSeconds();
    const int64_t token =
        Synthesizer::sampleTopK(logits, static_cast<int64_t>(logits.size()), 1.0f, std::nullopt, rng);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 2.0);
    EXPECT_GE(token, 0);
}

// With temperature 0, only the highest logits may be drawn. Exact ties may all come up, and an
// excluded index, NaN and -inf never do. +inf beats every finite logit.
TEST(NeuTtsSamplerTest, TemperatureZeroExclusionAndEdges) {
    const struct {
        const char* name;
        std::vector<float> logits;
        int64_t k;
        std::optional<int64_t> excluding;
        std::vector<int64_t> allowed;
    } cases[] = {
        {"arg-max", {7, 6.9f, 1}, 3, std::nullopt, {0}},
        {"exact ties share", {7, 7, 1}, 2, std::nullopt, {0, 1}},
        {"excluded leader", {9, 1, 2}, 2, 0, {2}},
        {"NaN and -inf pass over", {std::nanf(""), -kInf, 3, std::nanf("")}, 2, std::nullopt, {2}},
        {"fewer candidates than k", {-kInf, 0, -kInf}, 3, std::nullopt, {1}},
        {"+inf wins", {1, kInf, 2}, 3, std::nullopt, {1}},
    };
    for (const auto& c : cases) {
        std::vector<int> seen(c.logits.size(), 0);
        // 64 seeds per case. Every allowed token must turn up at least once, so tied leaders are
        // drawn among rather than resolved to the first.
        for (uint64_t seed = 0; seed < 64; ++seed) {
            SplitMix64 rng(seed);
            const int64_t token = Synthesizer::sampleTopK(c.logits, c.k, 0.0f, c.excluding, rng);
            ASSERT_NE(std::find(c.allowed.begin(), c.allowed.end(), token), c.allowed.end())
                << c.name << " " << token;
            ++seen[static_cast<size_t>(token)];
        }
        for (int64_t token : c.allowed) EXPECT_GT(seen[static_cast<size_t>(token)], 0) << c.name;
    }

    // Nothing drawable raises SynthesisError: all logits -inf or NaN, the only finite logit
    // excluded, or an empty list.
    SplitMix64 rng(1);
    const std::vector<float> dead{-kInf, std::nanf("")};
    EXPECT_THROW(Synthesizer::sampleTopK(dead, 1, 1.0f, std::nullopt, rng), SynthesisError);
    EXPECT_THROW(Synthesizer::sampleTopK(std::vector<float>{4, -kInf}, 1, 1.0f, 0, rng), SynthesisError);
    EXPECT_THROW(Synthesizer::sampleTopK(std::vector<float>{}, 1, 1.0f, std::nullopt, rng), SynthesisError);
}

}  // namespace
}  // namespace vocalith
