/*
 * Runs greedy decoding with an external key/value cache. Each step feeds one token, its position,
 * a self-attention mask, the encoder states, a cross-attention mask and every layer's cache to the
 * decoder. The step then replaces the caches with the decoder's outputs. The first ten steps force
 * the language prompt. Later steps adjust the logits with a repetition penalty and an n-gram ban,
 * take the argmax, and stop at eosToken or the step limit.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>

#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"

namespace vocalith {

namespace ml = platform::ml;
namespace cfg = CohereAsrConfig;

namespace {

// Written at masked mask positions; visible positions hold 0.
constexpr float masked = -10000.0f;
// Score given to banned tokens, so LogitsArgmax picks one only if no score is higher.
constexpr float banned = -1e9f;
// Matches the ten tokens Language::promptSequence returns.
constexpr int64_t promptLength = 10;

// Positions [from, to) of the last axis of a [1, 1, 1, N] mask.
void writeMasked(const ml::MultiArray& mask, int64_t from, int64_t to) {
    if (from >= to) return;
    // The shape is [1, 1, 1, N], so for float16 and float32 the flat offset equals the position.
    // Other types are written element by element through setValue.
    switch (mask.dataType()) {
        case ml::DataType::float16:
            std::fill(mask.data<_Float16>() + from, mask.data<_Float16>() + to, static_cast<_Float16>(masked));
            return;
        case ml::DataType::float32: std::fill(mask.data<float>() + from, mask.data<float>() + to, masked); return;
        default:
            for (int64_t position = from; position < to; ++position) {
                const std::array<int64_t, 4> index{0, 0, 0, position};
                mask.setValue(index, masked);
            }
    }
}

// A [1, 1] int32 holding the value clamped to [0, INT32_MAX], so a negative value becomes 0.
ml::MultiArray int32Pair(int64_t value) {
    ml::MultiArray array({1, 1}, ml::DataType::int32);
    array.data<int32_t>()[0] = static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
    return array;
}

}  // namespace

// Keeps the first encoderValid frames visible and masks the rest. For example, length 438 with 400
// valid masks positions 400 to 437. A negative count masks every position.
ml::MultiArray CoherePipeline::buildCrossAttentionMask(int64_t encoderSeqLen, int64_t encoderValid, ml::DataType dtype) {
    ml::MultiArray mask({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(mask);
    if (encoderValid < encoderSeqLen) writeMasked(mask, std::max<int64_t>(encoderValid, 0), encoderSeqLen);
    return mask;
}

// The dynamic form is step + 1 zeros, all visible. The static form is maxSeqLen wide and masks
// positions after step, so step 0 leaves only position 0 visible.
ml::MultiArray CoherePipeline::buildSelfAttentionMask(int64_t step, bool useStatic, ml::DataType dtype) {
    if (!useStatic) {
        ml::MultiArray mask({1, 1, 1, std::max<int64_t>(step, 0) + 1}, dtype);
        zeroFill(mask);
        return mask;
    }
    ml::MultiArray mask({1, 1, 1, cfg::maxSeqLen}, dtype);
    zeroFill(mask);
    writeMasked(mask, std::max<int64_t>(step, -1) + 1, cfg::maxSeqLen);
    return mask;
}

void CoherePipeline::zeroFill(const ml::MultiArray& array) {
    const ml::DataType type = array.dataType();
    if (array.isContiguous() && (type == ml::DataType::float16 || type == ml::DataType::float32 || type == ml::DataType::int32)) {
        // A zero bit pattern is 0 for float16, float32 and int32, so one memset of 2 or 4 bytes
        // per element clears a contiguous array.
        std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * (type == ml::DataType::float16 ? 2 : 4));
        return;
    }
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const ml::MultiArray& array) { return array.toFloats(); }

// Each distinct id is penalised once, so repeats do not compound. Ids outside the scores are
// skipped. With penalty 1.2, 3.0 becomes 2.5 and −1.0 becomes −1.2. Either way the token grows
// less likely.
void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, std::span<const int64_t> history, float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    const std::set<int64_t> ids(history.begin(), history.end());
    for (const int64_t id : ids) {
        if (id < 0 || id >= static_cast<int64_t>(scores.size())) continue;
        float& score = scores[static_cast<std::size_t>(id)];
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

// Bans every token that would complete an n-gram already in history. For example, with n = 3 and
// history a b c a b, the key a b matches at 0, so c is banned. n = 1 bans each token seen, and n
// below 1 does nothing.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, std::span<const int64_t> history, int64_t n) {
    const auto length = static_cast<int64_t>(history.size());
    if (n < 1 || length < n - 1) return;
    const auto ban = [&](int64_t id) {
        if (id >= 0 && id < static_cast<int64_t>(scores.size())) scores[static_cast<std::size_t>(id)] = banned;
    };
    if (n == 1) {
        for (const int64_t id : history) ban(id);
        return;
    }
    const std::span<const int64_t> key = history.last(static_cast<std::size_t>(n - 1));
    for (int64_t i = 0; i + n <= length; ++i) {
        if (std::equal(key.begin(), key.end(), history.begin() + i)) ban(history[static_cast<std::size_t>(i + n - 1)]);
    }
}

std::vector<int64_t> CoherePipeline::decodeCacheExternal(const ml::MultiArray& encoderHidden, int64_t encoderValidFrames,
                                                         const cfg::Language& language, int64_t maxNewTokens,
                                                         float repetitionPenalty, int64_t noRepeatNgram,
                                                         const ml::Model& decoder, bool useStaticSelfMask) {
    // Step 9 feeds the last prompt token and makes the first choice, so n tokens need 9 + n steps; the cache
    // holds at most maxSeqLen positions.
    if (maxNewTokens <= 0) return {};
    // For example, if maxNewTokens 50 is below maxGeneratedTokens, maxSteps is 59.
    const int64_t maxSteps = promptLength - 1 + std::min(maxNewTokens, maxGeneratedTokens);

    const ml::FeatureDescription* cacheInput = decoder.description().input("k_cache_0");
    // The cache type comes from the model's k_cache_0 input and defaults to float16. Both masks
    // are built in the same type.
    const ml::DataType cacheType = cacheInput ? cacheInput->dataType : ml::DataType::float16;
    const ml::Shape cacheShape{1, cfg::numDecoderHeads, cfg::maxSeqLen, cfg::headDim};
    std::vector<ml::MultiArray> keys, values;
    // One key array and one value array per layer, each [1, 8, 108, 128]. The model's outputs
    // replace them after each step.
    for (int64_t layer = 0; layer < cfg::numDecoderLayers; ++layer) {
        keys.emplace_back(cacheShape, cacheType);
        values.emplace_back(cacheShape, cacheType);
    }
    if (encoderHidden.shape().size() < 2) {
        throw CohereAsrError::decodingFailed("Encoder hidden states of shape " + ml::describeShape(encoderHidden.shape()) +
                                             " have no sequence axis");
    }
    // The cross-attention mask is sized by the sequence length, which an empty array may claim at any size.
    if (encoderHidden.count() < 1) {
        throw CohereAsrError::decodingFailed("Encoder hidden states of shape " + ml::describeShape(encoderHidden.shape()) +
                                             " hold no frame");
    }
    // Built once for all steps, taking shape axis 1 as the encoder sequence length.
    const ml::MultiArray crossMask = buildCrossAttentionMask(encoderHidden.shape()[1], encoderValidFrames, cacheType);
    const std::vector<int64_t> prompt = language.promptSequence();

    int64_t current = prompt[0];
    std::vector<int64_t> history, generated;
    for (int64_t step = 0; step < maxSteps; ++step) {
        ml::FeatureProvider::Dictionary inputs{
            {"input_id", int32Pair(current)},
            {"position_id", int32Pair(step)},
            {"attention_mask", buildSelfAttentionMask(step, useStaticSelfMask, cacheType)},
            {"encoder_hidden_states", encoderHidden},
            {"cross_attention_mask", crossMask},
        };
        for (int64_t layer = 0; layer < cfg::numDecoderLayers; ++layer) {
            // The cache inputs are named k_cache_N and v_cache_N; the outputs read later add an
            // _out suffix.
            inputs.emplace("k_cache_" + std::to_string(layer), keys[static_cast<std::size_t>(layer)]);
            inputs.emplace("v_cache_" + std::to_string(layer), values[static_cast<std::size_t>(layer)]);
        }
        const ml::FeatureProvider out = decoder.prediction(ml::FeatureProvider(std::move(inputs)));
        const ml::MultiArray logits = out.multiArray("logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        if (logits.count() < 1) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");

        std::vector<float> scores = copyLogitsFloat32(logits);
        // history holds every token fed so far, prompt tokens included, so both adjustments also
        // count the prompt.
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const int64_t choice = LogitsArgmax::argmax(scores);
        history.push_back(current);

        // Steps 0 to 8 discard the choice and feed the next prompt token. From step 9 onward the
        // choice is kept.
        if (step < promptLength - 1) {
            current = prompt[static_cast<std::size_t>(step + 1)];
        } else {
            // eosToken returns at once: it is not appended, and the caches are not read again.
            if (choice == cfg::SpecialTokens::eosToken) return generated;
            generated.push_back(choice);
            current = choice;
        }
        for (int64_t layer = 0; layer < cfg::numDecoderLayers; ++layer) {
            const std::string number = std::to_string(layer);
            ml::MultiArray key = out.multiArray("k_cache_" + number + "_out");
            ml::MultiArray value = out.multiArray("v_cache_" + number + "_out");
            // A missing cache output for any layer ends decoding with an error.
            if (!key || !value) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + number);
            keys[static_cast<std::size_t>(layer)] = std::move(key);
            values[static_cast<std::size_t>(layer)] = std::move(value);
        }
    }
    // The step limit was reached without eosToken, so every chosen token is returned.
    return generated;
}

}  // namespace vocalith
