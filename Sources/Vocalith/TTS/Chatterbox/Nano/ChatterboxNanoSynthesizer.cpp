/*
 * Turns text into speech tokens and then into audio. generateSpeechTokens builds one prefill input
 * from the voice conditioning rows, the text embeddings and the start token. It runs the prefill,
 * copies the resulting key/value cache into a decode state, then samples one token per step and
 * feeds that token's embedding back until the stop token, the step limit or the token budget ends
 * the loop. synthesize seeds one SplitMix64 and threads it through token generation, the flow and
 * the vocoder, timing each stage. sample reshapes the logits in place before making a single
 * weighted draw.
 */
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxTokenToAudio.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

namespace {

using Clock = std::chrono::steady_clock;
// Marks masked scores; weights() gives them zero weight.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// exp(logit - max) for every usable logit, 0 for -inf and NaN. Scores that overflowed to +inf take all
// the weight; exp(inf - inf) would lose them.
std::vector<float> weights(std::span<const float> logits) {
    float top = kMinusInfinity;
    for (float value : logits)
        if (value > top) top = value;
    // For example, logits {inf, 2, inf} give weights {1, 0, 1}.
    const bool overflowed = top == std::numeric_limits<float>::infinity();
    std::vector<float> e(logits.size(), 0.0f);
    for (size_t i = 0; i < logits.size(); ++i) {
        if (std::isnan(logits[i]) || logits[i] == kMinusInfinity) continue;
        const float w = overflowed ? (logits[i] == top ? 1.0f : 0.0f) : std::exp(logits[i] - top);
        e[i] = std::isfinite(w) ? w : 0.0f;
    }
    return e;
}

}  // namespace

ChatterboxNanoSynthesizer::SpeechTokens ChatterboxNanoSynthesizer::generateSpeechTokens(
    std::string_view text, float temperature, int64_t topK, float topP, float repetitionPenalty,
    SplitMix64& rng) const {
    const std::string normalized = ChatterboxNanoTokenizer::puncNorm(text);
    if (normalized.empty()) throw ChatterboxError::processingFailed("no text to speak");
    // A text that cannot fit is refused before the merges run on it: no token covers more than the longest
    // token's bytes.
    const int64_t textBudget = sizes_.prefillLength - 1 - models_.voice->condEmb.rows;
    // A tokenizer that reports zero bytes is lifted to 1, so the divisor below is never zero.
    const uint64_t tokenBytes = std::max<uint64_t>(models_.tokenizer->maxTokenBytes(), 1);
    const uint64_t bytes = normalized.size();
    // This is a ceiling division: 100 bytes with a 16-byte longest token need at least 7 tokens.
    const auto leastTokens = static_cast<int64_t>((bytes + tokenBytes - 1) / tokenBytes);
    if (leastTokens > textBudget)
        throw ChatterboxError::textTooLongBeforeTokenizing(leastTokens, bytes, tokenBytes, 0, textBudget);
    const std::vector<int64_t> ids = models_.tokenizer->encode(normalized);

    const ChatterboxTables::Nano& tables = *models_.tables;
    const ChatterboxTables::Voice& voice = *models_.voice;
    const int64_t H = sizes_.hiddenSize;
    const int64_t V = sizes_.outputVocabSize;
    const int64_t condRows = voice.condEmb.rows;
    const auto n = static_cast<int64_t>(ids.size());
    // L counts the conditioning rows, the text tokens and the start token. It is checked again
    // here because the merges may leave more tokens than the lower bound above.
    const int64_t L = condRows + n + 1;
    if (L > sizes_.prefillLength) throw ChatterboxError::textTooLong(n, sizes_.prefillLength - 1 - condRows);
    if (voice.condEmb.cols != H)
        throw ChatterboxError::processingFailed("conditioning width differs from the model");

    // Only the first L rows are written; input_len carries L so the model knows how many rows are
    // used.
    MultiArray embeds({1, sizes_.prefillLength, H}, DataType::float32);
    float* at = std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), embeds.data<float>());
    for (int64_t id : ids) at = std::copy_n(tables.textEmb.row(id, H), H, at);
    std::copy_n(tables.speechEmb.row(ChatterboxNanoConstants::startSpeechToken, H), H, at);
    MultiArray inputLen({1}, DataType::int32);
    inputLen.data<int32_t>()[0] = static_cast<int32_t>(L);

    SpeechTokens result;
    const Clock::time_point prefillStart = Clock::now();
    const FeatureProvider prefill =
        models_.prefill->prediction({{"inputs_embeds", embeds}, {"input_len", inputLen}});
    // All three outputs are checked before use; the two cache arrays seed the decode state below.
    for (const char* name : {"logits", "kv_k", "kv_v"})
        if (!prefill.multiArray(name)) throw ChatterboxError::processingFailed("prefill outputs missing");
    std::vector<float> logits =
        ChatterboxMLSupport::output(prefill, "logits", static_cast<size_t>(V), "prefill outputs missing");
    // resize keeps exactly V scores, cutting off extra values or padding with zeros.
    logits.resize(static_cast<size_t>(V));
    result.prefillSeconds = secondsSince(prefillStart);

    // The decode state receives the prefill's keys and values for layerCount layers of
    // layerElements each.
    platform::ml::ModelState state = models_.decode->makeState();
    ChatterboxMLSupport::seedState(state, prefill.multiArray("kv_k"), prefill.multiArray("kv_v"),
                                   sizes_.layerCount, sizes_.layerElements);
    const Clock::time_point decodeStart = Clock::now();

    // Steps are capped by the context left after L positions, with one position kept spare, and by
    // maxNewTokens; L = 200 gives min(1335, 1000) = 1000.
    const int64_t maxSteps = std::min(sizes_.maxContext - 1 - L, sizes_.maxNewTokens);
    if (maxSteps < 1) throw ChatterboxError::processingFailed("no room in the context to generate speech");
    // With the standard capacity and 150 prompt tokens, the budget is 500 - 150 - 3 = 347 speech
    // tokens.
    const int64_t budget = models_.capacity.generationBudget(static_cast<int64_t>(voice.promptTokens.size()));
    std::vector<int32_t> sampled;
    // Before any token is sampled, the repetition penalty treats the start token as the history.
    const std::vector<int32_t> startHistory{ChatterboxNanoConstants::startSpeechToken};
    MultiArray stepEmbeds({1, 1, H}, DataType::float32);
    MultiArray curLen({1}, DataType::int32);

    // If the loop ends without a stop token, all maxSteps steps count as generated.
    result.generatedTokenCount = maxSteps;
    for (int64_t step = 0; step < maxSteps; ++step) {
        // sample rewrites the logits in place, which is why they are replaced with fresh decode
        // output on each step.
        const auto token = static_cast<int32_t>(sample(logits, sampled.empty() ? startHistory : sampled,
                                                       temperature, topK, topP, repetitionPenalty, rng));
        sampled.push_back(token);
        if (token == ChatterboxNanoConstants::stopSpeechToken) {
            result.generatedTokenCount = step + 1;
            break;
        }
        // The start token is still fed back to the decoder, but it is kept out of the speech list.
        if (token < ChatterboxNanoConstants::startSpeechToken) result.speech.push_back(token);
        // Going past the budget aborts the synthesis rather than cutting the speech short.
        if (static_cast<int64_t>(result.speech.size()) > budget)
            throw ChatterboxError::generationTooLong(static_cast<int64_t>(result.speech.size()), budget);

        std::copy_n(tables.speechEmb.row(token, H), H, stepEmbeds.data<float>());
        // The new token takes position L + step, so the first decode step writes position L, right
        // after the prefill.
        curLen.data<int32_t>()[0] = static_cast<int32_t>(L + step);
        const FeatureProvider decoded =
            models_.decode->prediction({{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}}, state);
        // The last prediction still runs, so the decode state takes every sampled token; its scores go
        // unused.
        if (step + 1 == maxSteps) break;
        logits =
            ChatterboxMLSupport::output(decoded, "logits", static_cast<size_t>(V), "decode outputs missing");
        logits.resize(static_cast<size_t>(V));
    }
    result.decodeSeconds = secondsSince(decodeStart);
    if (result.speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    // Three silence tokens are appended after the voiced tokens, so every count passed on includes
    // them.
    result.speech.insert(result.speech.end(), ChatterboxNanoConstants::silenceTokenCount,
                         ChatterboxNanoConstants::silenceToken);
    return result;
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(std::string_view text,
                                                                        float temperature, int64_t topK,
                                                                        float topP, float repetitionPenalty,
                                                                        uint64_t seed) const {
    // One generator is used first by sampling, then by the flow, then by the vocoder, so the seed
    // fixes every draw in that order.
    SplitMix64 rng(seed);
    const SpeechTokens tokens = generateSpeechTokens(text, temperature, topK, topP, repetitionPenalty, rng);
    Result result;
    result.speechTokenCount = static_cast<int64_t>(tokens.speech.size());
    result.prefillSeconds = tokens.prefillSeconds;
    result.decodeSeconds = tokens.decodeSeconds;
    result.generatedTokenCount = tokens.generatedTokenCount;
    // A melFrameBucket set in Sizes overrides the capacity's value; the standard capacity gives
    // 1000 frames.
    const int64_t frames = sizes_.melFrameBucket.value_or(models_.capacity.melFrameBucket());
    const Clock::time_point flowStart = Clock::now();
    const MultiArray mel = ChatterboxTokenToAudio::runFlow(*models_.flow, *models_.voice, tokens.speech,
                                                           models_.capacity.flowTokenBucket(), frames, rng);
    result.flowSeconds = secondsSince(flowStart);
    const Clock::time_point vocoderStart = Clock::now();
    // The vocoder is given twice the speech token count, silence tokens included; for example, 203
    // tokens give 406.
    result.samples = ChatterboxTokenToAudio::runVocoder(*models_.vocoder, mel, *models_.voice,
                                                        2 * result.speechTokenCount, frames, rng);
    result.vocoderSeconds = secondsSince(vocoderStart);
    return result;
}

int64_t ChatterboxNanoSynthesizer::sample(std::span<float> logits, std::span<const int32_t> generated,
                                          float temperature, int64_t topK, float topP,
                                          float repetitionPenalty, SplitMix64& rng) {
    const auto size = static_cast<int64_t>(logits.size());
    // A temperature of 0 or below is ignored, and 1 is skipped because it changes nothing; 0.8
    // multiplies each score by 1.25.
    if (temperature > 0.0f && temperature != 1.0f) {
        const float inverse = 1.0f / temperature;
        for (float& value : logits) value *= inverse;
    }
    // Top-k applies only when k is between 1 and size - 1. Scores below the k-th largest become
    // -inf, so ties at the threshold all survive and more than k scores can remain.
    if (topK >= 1 && topK < size) {
        // NaN sorts nowhere sensible: it takes no part in finding the k-th largest and is never masked.
        std::vector<float> sorted;
        for (float value : logits)
            if (!std::isnan(value)) sorted.push_back(value);
        // If fewer than k scores are non-NaN, nothing is masked.
        if (static_cast<int64_t>(sorted.size()) >= topK) {
            std::nth_element(sorted.begin(), sorted.begin() + (topK - 1), sorted.end(),
                             std::greater<float>());
            const float threshold = sorted[static_cast<size_t>(topK - 1)];
            for (float& value : logits)
                if (value < threshold) value = kMinusInfinity;
        }
    }
    // Top-p keeps the fewest highest-weight tokens whose normalized weights reach topP, and
    // stable_sort keeps ties in index order. For example, weights 0.5, 0.3 and 0.2 with topP 0.7
    // keep the first two.
    if (topP < 1.0f) {
        const std::vector<float> e = weights(logits);
        const float sum = std::accumulate(e.begin(), e.end(), 0.0f);
        std::vector<int64_t> order(static_cast<size_t>(size));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
            return e[static_cast<size_t>(a)] > e[static_cast<size_t>(b)];
        });
        float total = 0.0f;
        // A zero sum, where every score is masked, skips the loop and masks nothing more.
        for (size_t k = 0; k < order.size() && sum > 0.0f; ++k) {
            total += e[static_cast<size_t>(order[k])] / sum;
            if (total >= topP) {
                for (size_t rest = k + 1; rest < order.size(); ++rest)
                    logits[static_cast<size_t>(order[rest])] = kMinusInfinity;
                break;
            }
        }
    }
    // Each distinct history id is penalized once, and masked scores stay -inf. Positive scores
    // shrink and negative ones fall further: with a penalty of 1.2, a score of 2.4 becomes 2.0 and
    // -1.0 becomes -1.2.
    if (repetitionPenalty != 1.0f) {
        for (int32_t id : std::set<int32_t>(generated.begin(), generated.end())) {
            if (id < 0 || id >= size) continue;
            float& value = logits[static_cast<size_t>(id)];
            if (!std::isfinite(value)) continue;
            value = value < 0.0f ? value * repetitionPenalty : value / repetitionPenalty;
        }
    }

    // The weights are computed again because the penalty changed the scores.
    const std::vector<float> e = weights(logits);
    const float sum = std::accumulate(e.begin(), e.end(), 0.0f);
    // The target is the sum scaled by a unit draw, and each positive weight is subtracted from it
    // in turn. For example, weights 1 and 3 with a draw of 0.5 give a target of 2; subtracting 1
    // leaves 1, then subtracting 3 goes below zero, so index 1 is picked.
    float target = sum * static_cast<float>(rng.nextUnit());
    // No score with any weight (all -inf or NaN): the walk below finds nothing and gives 0.
    int64_t last = 0;
    for (int64_t i = 0; i < size; ++i) {
        const float w = e[static_cast<size_t>(i)];
        if (!(w > 0.0f)) continue;
        target -= w;
        last = i;
        if (target <= 0.0f) return i;
    }
    // Float rounding can leave the target just above zero after the last weight; in that case the
    // last positive index is returned.
    return last;
}

}  // namespace vocalith
