/*
 * Runs one synthesis. The speaker name is checked and its reference read from
 * repoDir/samples/<speaker>.json, and the prompt ids go through a single prefill call whose key
 * and value caches seed the decode model's state. Tokens are then sampled one at a time until the
 * end token or the context limit. The speech codes among them, capped at maxCodecCodes, go to the
 * codec, whose "audio" output becomes the samples, and each stage is timed into Result. sampleTopK
 * keeps the k largest logits in a heap, applies a temperature softmax and takes one draw from the
 * SplitMix64 generator seeded per call.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/ML/DataTypeCode.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Vocalith/TTS/Shared/TtsKvCache.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the wall clock do not skew the stage times.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::missingOutput(const std::string& name) {
    return {Kind::missingOutput, "Model output '" + name + "' missing or has unexpected type"};
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::noSpeechGenerated() {
    return {Kind::noSpeechGenerated, "The language model produced no speech tokens"};
}

// The range reported is the one sampleTopK enforces, 1 through the vocabulary size.
NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::invalidTopK(int64_t topK, int64_t vocabularySize) {
    return {Kind::invalidTopK, "topK " + std::to_string(topK) + " is outside 1..." + std::to_string(vocabularySize) +
                                   " (the vocabulary size)"};
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::noFiniteLogits() {
    return {Kind::noFiniteLogits, "The language model gave no finite logit to sample from"};
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::invalidModelState(const std::string& detail) {
    return {Kind::invalidModelState, "The decode model's cache does not match the prefill: " + detail};
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker,
                                                        std::string_view emotion, float temperature, int64_t topK,
                                                        uint64_t seed) const {
    // A name reaches the file path only if it is one of the listed speakers.
    const auto& speakers = NeuTtsConstants::speakers;
    if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end())
        throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker));
    const NeuTtsPrompt::SpeakerReference reference =
        NeuTtsPrompt::SpeakerReference::read(models_.repoDir / "samples" / (std::string(speaker) + ".json"));
    const NeuTtsBpeTokenizer& tokenizer = *models_.tokenizer;
    // The limit is the prefill input width, so the ids always fit inputIds below.
    const std::vector<int64_t> ids = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion, sizes_.prefillLength);
    const int64_t endId = NeuTtsPrompt::special(tokenizer, "<|SPEECH_GENERATION_END|>");
    const auto promptLength = static_cast<int64_t>(ids.size());

    Result result;
    const Clock::time_point prefillStart = Clock::now();
    MultiArray inputIds({1, sizes_.prefillLength}, DataType::int32);
    // Every id fits int32: vocabulary and added-token ids are limited by usableId, and speech ids
    // are limited by buildIds. Only the first promptLength entries are written, and input_len
    // tells the model how many of them are the prompt.
    std::transform(ids.begin(), ids.end(), inputIds.data<int32_t>(), [](int64_t id) { return static_cast<int32_t>(id); });
    MultiArray inputLen({1}, DataType::int32);
    inputLen.data<int32_t>()[0] = static_cast<int32_t>(promptLength);
    const FeatureProvider prefill = models_.prefill->prediction({{"input_ids", inputIds}, {"input_len", inputLen}});
    const MultiArray logitsLast = prefill.multiArray("logits_last");
    const MultiArray kvK = prefill.multiArray("kv_k");
    const MultiArray kvV = prefill.multiArray("kv_v");
    // All three outputs are needed: the logits give the first token and the caches seed the decode
    // state.
    if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
    result.prefillSeconds = secondsSince(prefillStart);

    // A fresh state is made for each call, so calls share no cache. A cache whose sizes do not
    // match surfaces as invalidModelState.
    platform::ml::ModelState state = models_.decode->makeState();
    seedState(state, kvK, kvV);

    SplitMix64 rng(seed);
    const Clock::time_point decodeStart = Clock::now();
    std::vector<float> logits = floatBuffer(logitsLast);
    // The prefill's logit count fixes the vocabulary size that every decode step must match.
    const size_t vocabularySize = logits.size();
    MultiArray stepIds({1, 1}, DataType::int32);
    MultiArray curLen({1}, DataType::int32);

    // The last cache position is never written: the final token is fed at maxContext - 2.
    const int64_t lastPosition = sizes_.maxContext - 1;
    std::vector<int64_t> generated;
    // position is where the next token is written into the cache; the prefill filled
    // 0..promptLength-1. With maxContext 8 and promptLength 5, tokens are fed at 5 and 6, and the
    // loop stops at 7.
    for (int64_t position = promptLength; position < lastPosition;) {
        // Until minNewTokens tokens exist, the end token is excluded, so synthesis cannot stop at
        // once.
        const bool early = static_cast<int64_t>(generated.size()) < sizes_.minNewTokens;
        const int64_t token =
            sampleTopK(logits, topK, temperature, early ? std::optional<int64_t>(endId) : std::nullopt, rng);
        generated.push_back(token);
        // The end token is kept in generated and counted, but it is never fed to the decode model.
        if (token == endId) break;
        stepIds.data<int32_t>()[0] = static_cast<int32_t>(token);
        // cur_len is the cache position this token is written at.
        curLen.data<int32_t>()[0] = static_cast<int32_t>(position);
        const FeatureProvider step = models_.decode->prediction({{"input_ids", stepIds}, {"cur_len", curLen}}, state);
        const MultiArray stepLogits = step.multiArray("logits");
        if (!stepLogits) throw SynthesisError::missingOutput("logits");
        logits = floatBuffer(stepLogits);
        // Every step samples over the same vocabulary; another size is another model.
        if (logits.size() != vocabularySize) throw SynthesisError::missingOutput("logits");
        ++position;
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<int64_t>(generated.size());

    const std::vector<int64_t> codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = static_cast<int64_t>(codes.size());
    // For example, 600 codes with a limit of 500 voices 500 and reports 100 dropped.
    result.droppedCodeCount = std::max<int64_t>(0, result.codeCount - sizes_.maxCodecCodes);

    const Clock::time_point codecStart = Clock::now();
    result.samples = decodeCodes(codes);
    result.codecSeconds = secondsSince(codecStart);
    return result;
}

// TtsKvCache reports a size mismatch or a missing buffer as std::invalid_argument, which is
// rethrown as invalidModelState so callers see a SynthesisError.
void NeuTtsSynthesizer::seedState(platform::ml::ModelState& state, const MultiArray& kvK, const MultiArray& kvV) const {
    try {
        TtsKvCache::seed(state, kvK, kvV, sizes_.layerCount, sizes_.layerElements, TtsKvCache::MissingBuffer::fail);
    } catch (const std::invalid_argument& error) {
        throw SynthesisError::invalidModelState(error.what());
    }
}

// The numeric code of the data type goes in the message, since the type is neither of the two that
// can be read as floats.
std::vector<float> NeuTtsSynthesizer::floatBuffer(const MultiArray& array) {
    const DataType type = array.dataType();
    if (type != DataType::float16 && type != DataType::float32)
        throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(platform::ml::dataTypeCode(type)));
    return array.toFloats();
}

// Only the first maxCodecCodes codes are sent to the codec. The codes come from extractCodes and
// lie in 0..<codebookSize, so the int32 cast keeps them.
std::vector<float> NeuTtsSynthesizer::decodeCodes(const std::vector<int64_t>& codes) const {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(codes.size()), sizes_.maxCodecCodes);
    MultiArray input({1, n}, DataType::int32);
    std::transform(codes.begin(), codes.begin() + n, input.data<int32_t>(),
                   [](int64_t code) { return static_cast<int32_t>(code); });
    const FeatureProvider outputs = models_.codec->prediction({{"codes", input}});
    const MultiArray audio = outputs.multiArray("audio");
    if (!audio) throw SynthesisError::missingOutput("audio");
    return floatBuffer(audio);
}

int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int64_t k, float temperature,
                                      std::optional<int64_t> excluding, SplitMix64& rng) {
    const auto size = static_cast<int64_t>(logits.size());
    if (k < 1 || k > size) throw SynthesisError::invalidTopK(k, size);
    const auto slots = static_cast<size_t>(k);
    // Slots start at -inf with index -1, so a logit must be strictly greater than -inf to become a
    // candidate.
    std::vector<float> values(slots, -std::numeric_limits<float>::infinity());
    std::vector<int64_t> indices(slots, -1);
    // The slot to replace is the one with the smallest value, the lowest such slot on ties: the top of a
    // heap ordered by (value, slot). A linear scan per replacement would cost vocabulary × k per token,
    // minutes for a k near the vocabulary size. Slot values are never NaN, so the order is strict.
    std::vector<size_t> heap(slots);
    for (size_t s = 0; s < slots; ++s) heap[s] = s;
    const auto later = [&values](size_t a, size_t b) { return values[a] > values[b] || (values[a] == values[b] && a > b); };
    std::make_heap(heap.begin(), heap.end(), later);
    for (int64_t i = 0; i < size; ++i) {
        if (excluding && i == *excluding) continue;
        const float logit = logits[static_cast<size_t>(i)];
        // The negated comparison also rejects NaN, and a value equal to the current smallest keeps
        // the earlier index.
        if (!(logit > values[heap.front()])) continue;
        // pop_heap moves the smallest slot to the back, where it is overwritten and then pushed
        // back into the heap.
        std::pop_heap(heap.begin(), heap.end(), later);
        values[heap.back()] = logit;
        indices[heap.back()] = i;
        std::push_heap(heap.begin(), heap.end(), later);
    }
    // The first candidate always lands in slot 0, so an empty slot 0 means no logit could be one.
    if (indices[0] < 0) throw SynthesisError::noFiniteLogits();

    const float top = *std::max_element(values.begin(), values.end());
    // A temperature of zero or below becomes 1e-6, which makes sampling nearly greedy.
    const float t = temperature <= 1e-6f ? 1e-6f : temperature;
    const float inverse = 1.0f / t;
    std::vector<float> p(slots);
    float sum = 0.0f;
    // A logit that overflowed to +inf takes all the weight; inf - inf would make every weight NaN.
    const bool overflowed = top == std::numeric_limits<float>::infinity();
    for (size_t s = 0; s < slots; ++s) {
        // With values 2.0 and 1.0 at t = 1, the weights are 1 and e^-1 ≈ 0.368, giving p ≈ 0.731
        // and 0.269. Empty slots hold -inf and get weight 0.
        p[s] = overflowed ? (values[s] == top ? 1.0f : 0.0f) : std::exp((values[s] - top) * inverse);
        sum += p[s];
    }
    if (!(sum > 0.0f)) return indices[0];
    for (float& weight : p) weight /= sum;

    // Weights are taken off u in slot order, not logit order, and the first slot that brings u to
    // 0 or below is chosen. The same seed and logits therefore give the same token.
    auto u = static_cast<float>(rng.nextUnit());
    int64_t lastFilled = indices[0];
    for (size_t s = 0; s < slots; ++s) {
        if (indices[s] < 0) continue;
        lastFilled = indices[s];
        u -= p[s];
        if (u <= 0.0f) return indices[s];
    }
    // Rounding left some of u over; empty slots (fewer candidates than k) are never chosen.
    return lastFilled;
}

}  // namespace vocalith
