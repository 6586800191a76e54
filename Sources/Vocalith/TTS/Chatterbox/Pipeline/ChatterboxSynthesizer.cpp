/*
 * Turns text into speech tokens and then into audio samples. The text is normalized, checked
 * against the prefill length, tokenized between start and stop markers, and laid into a two-row
 * batch: row 0 carries the text, row 1 only its positions. The prefill model scores that prompt
 * and returns caches that seed the decode model's state; each decode step mixes the two rows'
 * logits by the guidance weight, lets the alignment analyzer adjust the scores, and samples one
 * token. The speech tokens then go through flow and vocoder, with one SplitMix64 supplying every
 * random draw in that order.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxTokenToAudio.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

namespace {

using ChatterboxSynthesizerClock = std::chrono::steady_clock;

// Wall time in seconds on the steady clock, used for the per-stage timings in the results.
double chatterboxSynthesizerSecondsSince(ChatterboxSynthesizerClock::time_point start) {
    return std::chrono::duration<double>(ChatterboxSynthesizerClock::now() - start).count();
}

}  // namespace

ChatterboxSynthesizer::SpeechTokens ChatterboxSynthesizer::generateSpeechTokens(
    std::string_view text, std::string_view language, float cfgWeight, float temperature,
    float repetitionPenalty, float minP, float topP, SplitMix64& rng) const {
    // Language codes are compared lowercased, so "EN" and "en" pass alike.
    const std::string code = TtsText::lowercased(language);
    if (!ChatterboxConstants::supportedLanguages().contains(code))
        throw ChatterboxError::unsupportedLanguage(code);

    const std::string normalized = models_.tokenizer->puncNorm(text);
    if (normalized.empty()) throw ChatterboxError::processingFailed("no text to speak");
    // A text that cannot fit is refused before the merges run on it: no token covers more than the longest
    // token's bytes of what they merge, and the two markers come on top.
    const int64_t textBudget = sizes_.prefillLength - 2 - models_.voice->condEmb.rows;
    // Floored at 1 so the ceiling division below never divides by zero.
    const uint64_t tokenBytes = std::max<uint64_t>(models_.tokenizer->maxTokenBytes(), 1);
    const uint64_t bytes = models_.tokenizer->preparedSize(normalized, code);
    constexpr int64_t markers = 2;
    // Ceiling division: 100 prepared bytes with an 8-byte longest token need at least 13 tokens,
    // 15 with the markers.
    const auto leastTokens = static_cast<int64_t>((bytes + tokenBytes - 1) / tokenBytes) + markers;
    if (leastTokens > textBudget)
        throw ChatterboxError::textTooLongBeforeTokenizing(leastTokens, bytes, tokenBytes, markers,
                                                           textBudget);
    // The markers are added after encoding, so the encoded ids never contain them.
    std::vector<int64_t> ids = models_.tokenizer->encode(normalized, code);
    ids.insert(ids.begin(), ChatterboxConstants::startTextToken);
    ids.push_back(ChatterboxConstants::stopTextToken);

    const ChatterboxTables& tables = *models_.tables;
    const ChatterboxTables::Voice& voice = *models_.voice;
    const int64_t H = sizes_.hiddenSize;
    const int64_t V = sizes_.outputVocabSize;
    const int64_t C = sizes_.maxContext;
    const int64_t condRows = voice.condEmb.rows;
    const auto n = static_cast<int64_t>(ids.size());
    // Conditioning rows, text tokens with markers, and two speech-start positions; 34 conditioning
    // rows and 20 ids give 56. This exact count can still exceed the length after the byte
    // estimate passed.
    const int64_t P0 = condRows + n + 2;
    if (P0 > sizes_.prefillLength) throw ChatterboxError::textTooLong(n, sizes_.prefillLength - 2 - condRows);
    if (voice.condEmb.cols != H)
        throw ChatterboxError::processingFailed("conditioning width differs from the model");

    // The conditioned prompt in batch row 0, the unconditioned (positions without text) in row 1.
    MultiArray embeds({2, sizes_.prefillLength, H}, DataType::float32);
    float* out = embeds.data<float>();
    // Both batch rows share the conditioning and the speech-start rows; only row 0 adds the text
    // token embeddings.
    for (int64_t b = 0; b < 2; ++b) {
        float* at = out + b * sizes_.prefillLength * H;
        std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), at);
        at += condRows * H;
        for (int64_t j = 0; j < n; ++j, at += H) {
            const float* position = tables.textPos.row(j, H);
            const float* token = b == 0 ? tables.textEmb.row(ids[static_cast<size_t>(j)], H) : nullptr;
            for (int64_t c = 0; c < H; ++c) at[c] = position[c] + (token ? token[c] : 0.0f);
        }
        const float* start = tables.speechEmb.row(ChatterboxConstants::startSpeechToken, H);
        const float* first = tables.speechPos.row(0, H);
        // The two trailing positions both hold the start speech token at speech position 0.
        for (int r = 0; r < 2; ++r, at += H)
            for (int64_t c = 0; c < H; ++c) at[c] = start[c] + first[c];
    }
    MultiArray inputLen({1}, DataType::int32);
    inputLen.data<int32_t>()[0] = static_cast<int32_t>(P0);

    SpeechTokens result;
    const ChatterboxSynthesizerClock::time_point prefillStart = ChatterboxSynthesizerClock::now();
    const FeatureProvider prefill =
        models_.prefill->prediction({{"inputs_embeds", embeds}, {"input_len", inputLen}});
    // All four outputs are checked up front so any missing one reports the same message before
    // reads begin.
    for (const char* name : {"logits", "align_attn", "kv_k", "kv_v"})
        if (!prefill.multiArray(name)) throw ChatterboxError::processingFailed("prefill outputs missing");
    // Two rows of V logits: conditioned first, then unconditioned.
    std::vector<float> logitsOut =
        ChatterboxMLSupport::output(prefill, "logits", static_cast<size_t>(2 * V), "prefill outputs missing");
    // Six rows of maxContext values; batch row 0 averages rows 0, 2 and 4, batch row 1 averages
    // rows 1, 3 and 5, over the P0 prompt columns.
    const std::vector<float> align = ChatterboxMLSupport::output(
        prefill, "align_attn", static_cast<size_t>(6 * C), "prefill outputs missing");
    result.prefillSeconds = chatterboxSynthesizerSecondsSince(prefillStart);

    // The decode state must hold the prefill caches before the first decode prediction reads it.
    platform::ml::ModelState state = models_.decode->makeState();
    ChatterboxMLSupport::seedState(state, prefill.multiArray("kv_k"), prefill.multiArray("kv_v"),
                                   sizes_.layerCount, sizes_.layerElements);
    const ChatterboxSynthesizerClock::time_point decodeStart = ChatterboxSynthesizerClock::now();

    // The analyzer watches columns condRows to condRows + n, where the text ids sit in the
    // context, and controls the stop speech token.
    ChatterboxAlignmentAnalyzer analyzer(condRows, condRows + n, ChatterboxConstants::stopSpeechToken);
    std::vector<std::vector<float>> alignRows(2, std::vector<float>(static_cast<size_t>(P0)));
    for (int64_t k = 0; k < P0; ++k) {
        alignRows[0][static_cast<size_t>(k)] = (align[k] + align[2 * C + k] + align[4 * C + k]) / 3.0f;
        alignRows[1][static_cast<size_t>(k)] = (align[C + k] + align[3 * C + k] + align[5 * C + k]) / 3.0f;
    }

    std::vector<int32_t> generated{ChatterboxConstants::startSpeechToken};
    MultiArray stepEmbeds({2, 1, H}, DataType::float32);
    MultiArray curLen({1}, DataType::int32);
    // One context slot is held back beyond the prompt; with maxContext 1024 and P0 56 this allows
    // 967 steps, under the 1000-token cap.
    const int64_t maxSteps = std::min(C - 1 - P0, sizes_.maxNewTokens);
    if (maxSteps < 1) throw ChatterboxError::processingFailed("no room in the context to generate speech");
    // Speech tokens the flow model can still take after the voice's own prompt tokens.
    const int64_t budget = sizes_.flowTokenBucket - static_cast<int64_t>(voice.promptTokens.size());
    std::vector<float> logits(static_cast<size_t>(V));

    // Stays at maxSteps when no stop token is sampled.
    result.generatedTokenCount = maxSteps;
    for (int64_t step = 0; step < maxSteps; ++step) {
        // Guidance: c + w·(c − u), pushing away from the unconditioned scores; c = 2, u = 1, w =
        // 0.5 give 2.5.
        for (int64_t i = 0; i < V; ++i) {
            const float c = logitsOut[static_cast<size_t>(i)];
            logits[static_cast<size_t>(i)] = c + cfgWeight * (c - logitsOut[static_cast<size_t>(V + i)]);
        }
        // The analyzer sees the token fed to the model last, and edits the scores before sampling.
        analyzer.step(logits, alignRows, generated.back());
        const auto token =
            static_cast<int32_t>(sample(logits, generated, temperature, repetitionPenalty, minP, topP, rng));
        generated.push_back(token);
        if (token == ChatterboxConstants::stopSpeechToken) {
            result.generatedTokenCount = step + 1;
            break;
        }
        // Only ids below the start speech token are kept as speech; other non-stop ids are still
        // fed back to the model.
        if (token < ChatterboxConstants::startSpeechToken) {
            result.speech.push_back(token);
            // Past the flow model's bucket nothing more can be voiced: stop at once.
            if (static_cast<int64_t>(result.speech.size()) > budget)
                throw ChatterboxError::generationTooLong(static_cast<int64_t>(result.speech.size()), budget);
        }
        const float* tokenRow = tables.speechEmb.row(token, H);
        // Speech position 0 was taken by the start token, so step k's token sits at position k +
        // 1.
        const float* position = tables.speechPos.row(step + 1, H);
        float* step0 = stepEmbeds.data<float>();
        // Both batch rows get the same embedding, keeping the guided pair in step.
        for (int64_t c = 0; c < H; ++c) step0[c] = step0[H + c] = tokenRow[c] + position[c];
        // The position in the context where this step's embedding is written.
        curLen.data<int32_t>()[0] = static_cast<int32_t>(P0 + step);
        const FeatureProvider decoded =
            models_.decode->prediction({{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}}, state);
        // The last prediction still runs, so the decode state takes every sampled token; its outputs go
        // unread.
        if (step + 1 == maxSteps) break;
        if (!decoded.multiArray("logits") || !decoded.multiArray("align_attn"))
            throw ChatterboxError::processingFailed("decode outputs missing");
        logitsOut = ChatterboxMLSupport::output(decoded, "logits", static_cast<size_t>(2 * V),
                                                "decode outputs missing");
        const std::vector<float> stepAlign = ChatterboxMLSupport::output(
            decoded, "align_attn", static_cast<size_t>(3 * C), "decode outputs missing");
        // Each step adds one context column; from here the analyzer gets a single row averaging
        // three maps of the conditioned batch.
        const int64_t contextLen = P0 + step + 1;
        alignRows.assign(1, std::vector<float>(static_cast<size_t>(contextLen)));
        for (int64_t k = 0; k < contextLen; ++k)
            alignRows[0][static_cast<size_t>(k)] =
                (stepAlign[k] + stepAlign[C + k] + stepAlign[2 * C + k]) / 3.0f;
    }
    result.decodeSeconds = chatterboxSynthesizerSecondsSince(decodeStart);
    // A stop as the first sampled token, or only non-speech ids, leaves nothing to voice.
    if (result.speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    return result;
}

// One generator runs through tokens, flow and vocoder in that order, so the same seed and settings
// repeat the same draws.
ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text,
                                                                std::string_view language, float cfgWeight,
                                                                float temperature, float repetitionPenalty,
                                                                float minP, float topP, uint64_t seed) const {
    SplitMix64 rng(seed);
    const SpeechTokens tokens =
        generateSpeechTokens(text, language, cfgWeight, temperature, repetitionPenalty, minP, topP, rng);
    Result result;
    result.speechTokenCount = static_cast<int64_t>(tokens.speech.size());
    result.prefillSeconds = tokens.prefillSeconds;
    result.decodeSeconds = tokens.decodeSeconds;
    result.generatedTokenCount = tokens.generatedTokenCount;
    const ChatterboxSynthesizerClock::time_point flowStart = ChatterboxSynthesizerClock::now();
    const MultiArray mel = ChatterboxTokenToAudio::runFlow(
        *models_.flow, *models_.voice, tokens.speech, sizes_.flowTokenBucket, sizes_.melFrameBucket, rng);
    const ChatterboxSynthesizerClock::time_point flowEnd = ChatterboxSynthesizerClock::now();
    result.flowSeconds = std::chrono::duration<double>(flowEnd - flowStart).count();
    result.samples = ChatterboxTokenToAudio::runVocoder(
        *models_.vocoder, mel, *models_.voice, 2 * result.speechTokenCount, sizes_.melFrameBucket, rng);
    result.vocoderSeconds = chatterboxSynthesizerSecondsSince(flowEnd);
    return result;
}

// Probabilities are built in place in `logits`, so the caller's buffer ends up holding them.
int64_t ChatterboxSynthesizer::sample(std::span<float> logits, std::span<const int32_t> generated,
                                      float temperature, float repetitionPenalty, float minP, float topP,
                                      SplitMix64& rng) {
    const auto size = static_cast<int64_t>(logits.size());
    if (repetitionPenalty != 1.0f) {
        // The set applies the penalty once per distinct id; ids outside the vocabulary are
        // skipped.
        for (int32_t id : std::set<int32_t>(generated.begin(), generated.end())) {
            if (id < 0 || id >= size) continue;
            float& value = logits[static_cast<size_t>(id)];
            // Both branches lower the score for a penalty above 1: with penalty 2, 3 becomes 1.5
            // and −3 becomes −6.
            value = value < 0.0f ? value * repetitionPenalty : value / repetitionPenalty;
        }
    }
    if (temperature != 1.0f) {
        // Temperatures at or below 1e-6 are treated as 1e-6, so scores are scaled by at most a
        // million.
        const float inverse = 1.0f / (temperature <= 1e-6f ? 1e-6f : temperature);
        for (float& value : logits) value *= inverse;
    }
    // Subtracting the largest score keeps exp from overflowing in the softmax.
    float top = -std::numeric_limits<float>::infinity();
    for (float value : logits)
        if (value > top) top = value;
    // Scores that overflowed to +inf share all the probability; exp(inf - inf) would lose them.
    const bool overflowed = top == std::numeric_limits<float>::infinity();
    float sum = 0.0f;
    for (float& value : logits) {
        value = overflowed ? (value == top ? 1.0f : 0.0f) : std::exp(value - top);
        // A NaN score, or scores that are all -inf, carry no probability.
        if (!std::isfinite(value)) value = 0.0f;
        sum += value;
    }
    // No score with any weight leaves nothing to choose: the draw below still takes its number and gives 0.
    if (!(sum > 0.0f) || !std::isfinite(sum))
        std::fill(logits.begin(), logits.end(), 0.0f);
    else
        for (float& value : logits) value /= sum;

    // Drops tokens whose probability is below minP times the largest: minP 0.1 and a largest of
    // 0.6 remove everything under 0.06.
    if (minP > 0.0f) {
        float largest = 0.0f;
        for (float value : logits) largest = std::max(largest, value);
        const float threshold = minP * largest;
        float kept = 0.0f;
        for (float& value : logits) {
            if (value < threshold) value = 0.0f;
            kept += value;
        }
        if (kept > 0.0f)
            for (float& value : logits) value /= kept;
    }
    // The stable sort puts equal probabilities in index order, and the smallest leading group
    // whose mass reaches topP is kept.
    if (topP < 1.0f) {
        std::vector<int64_t> order(static_cast<size_t>(size));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
            return logits[static_cast<size_t>(a)] > logits[static_cast<size_t>(b)];
        });
        float total = 0.0f;
        size_t cut = order.size();
        for (size_t k = 0; k < order.size(); ++k) {
            total += logits[static_cast<size_t>(order[k])];
            if (total >= topP) {
                cut = k + 1;
                break;
            }
        }
        for (size_t k = cut; k < order.size(); ++k) logits[static_cast<size_t>(order[k])] = 0.0f;
        // When the cut is never reached, total is the whole remaining mass and this only rescales.
        if (total > 0.0f)
            for (float& value : logits) value /= total;
    }

    // Walks the probabilities subtracting each from the draw; the first index that takes it to
    // zero or below wins. Rounding that leaves some draw falls back to the last positive entry,
    // and all-zero probabilities give 0.
    float u = static_cast<float>(rng.nextUnit());
    int64_t last = -1;
    for (int64_t i = 0; i < size; ++i) {
        const float p = logits[static_cast<size_t>(i)];
        if (!(p > 0.0f)) continue;
        u -= p;
        last = i;
        if (u <= 0.0f) return i;
    }
    return last < 0 ? 0 : last;
}

}  // namespace vocalith
