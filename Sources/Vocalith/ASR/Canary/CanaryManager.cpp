/*
 * Runs Canary speech recognition: audio is cut into fixed windows, and each window passes through
 * the preprocessor, the encoder and a greedy decoder with a separate projection. The windows'
 * token streams are then merged and turned into text. transcribeWindow fixes the order: mel
 * features and their length, encoder states and their length, a time-major context with its mask,
 * then decoding. greedyDecode feeds the decoder a fixed-length token array that starts with the
 * prompt and grows by one token per step. The projection reads the hidden state at the last filled
 * position to pick the next token. Malformed model outputs raise processingFailed errors.
 */
#include "Vocalith/ASR/Canary/CanaryManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Platform/ML/FeatureProvider.hpp"
#include "Vocalith/ASR/Canary/CanaryConfig.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoder.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"
#include "Vocalith/ASR/Shared/TokenStreamMerge.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

namespace vocalith {

namespace ml = platform::ml;
namespace cfg = CanaryConfig;

namespace {

// Upper bound on the decoder length that decoderSequenceLength accepts.
constexpr int64_t longestDecoderSequence = 4096;

// Element 0 of a length output as a whole number; a missing element or a value that is not a finite
// number cannot be a length.
int64_t leadingLength(const ml::MultiArray& array, const std::string& model, const std::string& output) {
    const double value = array.count() > 0 ? array.value(int64_t{0}) : std::nan("");
    if (!std::isfinite(value)) {
        throw ASRError::processingFailed("Canary " + model + " produced no usable `" + output + "`");
    }
    // Lengths are tiny; clamping keeps the conversion defined for any finite value.
    return static_cast<int64_t>(std::clamp(value, -1e9, 1e9));
}

// Special tokens are written between "<|" and "|>" with no "|" inside.
std::string removeSpecialTokens(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // For example "<|en|>hi" becomes "hi"; a "<|" with no closing "|>" is kept as text.
        if (text.compare(i, 2, "<|") == 0) {
            const std::size_t bar = text.find('|', i + 2);
            if (bar != std::string::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
                i = bar + 2;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {
    // Every model and the tokenizer are later dereferenced with no further check, so a missing one
    // fails here.
    if (!models_.preprocessor || !models_.encoder || !models_.decoder || !models_.projection || !models_.tokenizer) {
        throw std::invalid_argument("CanaryManager needs all four of its models and the vocabulary");
    }
    // The first step reads the hidden state of the last prompt position: there must be one.
    if (prompt_.empty()) throw std::invalid_argument("CanaryManager needs a prompt of at least one token");
}

CanaryManager CanaryManager::load(const CanaryPrecision& precision, const DownloadProgressHandler& progressHandler) {
    return CanaryManager(CanaryModels::downloadAndLoad(precision, progressHandler),
                         {cfg::promptEnTranscribePnc.begin(), cfg::promptEnTranscribePnc.end()});
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) const {
    // AudioConverter reads and resamples the file, and the samples are then decoded like raw
    // audio.
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::vector<std::pair<int64_t, int64_t>> CanaryManager::windowRanges(int64_t sampleCount) {
    // Example with the 192000-sample hop: 500000 samples give [0, 240000), [192000, 432000) and
    // [384000, 500000). The loop stops once a window reaches the end, and zero samples give one
    // empty window.
    const int64_t n = std::max<int64_t>(sampleCount, 0);
    std::vector<std::pair<int64_t, int64_t>> windows;
    for (int64_t start = 0;; start += cfg::chunkHopSamples) {
        windows.emplace_back(start, std::min(n, start + cfg::maxSamples));
        if (start + cfg::maxSamples >= n) break;
    }
    return windows;
}

std::string CanaryManager::transcribe(std::span<const float> audio) const {
    std::vector<int64_t> merged;
    for (const auto& [start, end] : windowRanges(static_cast<int64_t>(audio.size()))) {
        const std::vector<int64_t> tokens =
            transcribeWindow(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        // The first window merges into an empty prefix; 32 and 4 go to mergeTokenStreamsAtRun as
        // windowTokens and minMatch.
        merged = mergeTokenStreams(merged, tokens, 32, 4);
    }
    return detokenize(merged);
}

std::vector<int64_t> CanaryManager::mergeTokenStreams(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                                      int64_t windowTokens, int64_t minMatch) {
    return mergeTokenStreamsAtRun(prefix, suffix, windowTokens, minMatch);
}

std::vector<int64_t> CanaryManager::transcribeWindow(std::span<const float> audio) const {
    const auto [mel, melLength] = runPreprocessor(audio);
    const auto [encoder, encoderLength] = runEncoder(mel, melLength);
    const auto [embeddings, mask] = makeDecoderContext(encoder, encoderLength);
    return greedyDecode(embeddings, mask);
}

std::pair<ml::MultiArray, ml::MultiArray> CanaryManager::runPreprocessor(std::span<const float> audio) const {
    // Audio past one window is cut. The model always gets a full 240000-sample array, with the
    // real count in audio_length.
    const std::size_t count = std::min(audio.size(), static_cast<std::size_t>(cfg::maxSamples));
    const ml::MultiArray signal({1, cfg::maxSamples}, ml::DataType::float32);
    // memcpy is skipped for an empty span, whose data pointer may be null.
    if (count > 0) std::memcpy(signal.data<float>(), audio.data(), count * sizeof(float));
    const ml::MultiArray length({1}, ml::DataType::int32);
    length.data<int32_t>()[0] = static_cast<int32_t>(count);
    const ml::FeatureProvider out =
        models_.preprocessor->prediction(ml::FeatureProvider{{"audio_signal", signal}, {"audio_length", length}});
    const ml::MultiArray processed = out.multiArray("processed");
    const ml::MultiArray processedLength = out.multiArray("processed_length");
    if (!processed || !processedLength) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
    return {processed, processedLength};
}

std::pair<ml::MultiArray, int64_t> CanaryManager::runEncoder(const ml::MultiArray& mel,
                                                             const ml::MultiArray& melLength) const {
    // The preprocessor's reported frame count, not the array size, tells the encoder how many
    // frames are real.
    const int64_t frames = leadingLength(melLength, "preprocessor", "processed_length");
    const ml::MultiArray featuresLength({1}, ml::DataType::int32);
    featuresLength.data<int32_t>()[0] = static_cast<int32_t>(frames);
    const ml::FeatureProvider out =
        models_.encoder->prediction(ml::FeatureProvider{{"features", mel}, {"features_length", featuresLength}});
    const ml::MultiArray encoder = out.multiArray("encoder");
    if (!encoder) throw ASRError::processingFailed("Canary encoder produced no `encoder`");
    const ml::Shape& shape = encoder.shape();
    // Only the leading 188 frames are read later, so extra frames pass this check but are ignored.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < cfg::encoderHidden || shape[2] < cfg::encoderFrames) {
        throw ASRError::processingFailed("Canary encoder produced `encoder` of shape " + ml::describeShape(shape) +
                                         ", expected [1, 1024, at least 188]");
    }
    const ml::MultiArray encoderLength = out.multiArray("encoder_length");
    // Without encoder_length, all 188 frames count as valid.
    return {encoder, encoderLength ? leadingLength(encoderLength, "encoder", "encoder_length") : cfg::encoderFrames};
}

std::pair<ml::MultiArray, ml::MultiArray> CanaryManager::makeDecoderContext(const ml::MultiArray& encoder,
                                                                            int64_t encoderLength) {
    // The encoder is hidden-major; the decoder takes time-major frames. A view with the two strides
    // swapped reads it in that order, converting half floats exactly.
    const ml::Shape& strides = encoder.strides();
    const ml::MultiArray frames =
        encoder.view(0, {1, cfg::encoderFrames, cfg::encoderHidden}, {strides[0], strides[2], strides[1]});
    const ml::MultiArray embeddings({1, cfg::encoderFrames, cfg::encoderHidden}, ml::DataType::float32);
    ml::MultiArray::copy(frames, embeddings);
    const ml::MultiArray mask({1, cfg::encoderFrames}, ml::DataType::float32);
    // At least one frame stays unmasked: a length of 0 gives 1, and 500 gives 188.
    const int64_t valid = std::clamp<int64_t>(encoderLength, 1, cfg::encoderFrames);
    std::fill_n(mask.data<float>(), valid, 1.0f);
    return {embeddings, mask};
}

int64_t CanaryManager::decoderSequenceLength() const {
    const ml::FeatureDescription* input = models_.decoder->description().input("input_ids");
    // A decoder with no declared input_ids shape runs over 128 positions.
    if (!input || input->shape.empty()) return cfg::maxDecoderSteps;
    // Every step allocates and decodes over the whole length: a declared length far beyond any decoder's
    // would exhaust memory or make the loop endless in practice.
    if (input->shape.back() > longestDecoderSequence) {
        throw ASRError::processingFailed("Canary decoder declares `input_ids` of length " +
                                         std::to_string(input->shape.back()) + ", more than " +
                                         std::to_string(longestDecoderSequence));
    }
    // The last dimension is the sequence length L that greedyDecode fills.
    return input->shape.back();
}

std::vector<int64_t> CanaryManager::greedyDecode(const ml::MultiArray& embeddings, const ml::MultiArray& encoderMask) const {
    const int64_t L = decoderSequenceLength();
    const auto promptLength = static_cast<int64_t>(prompt_.size());
    const ml::MultiArray inputIds({1, L}, ml::DataType::int32);
    const ml::MultiArray decoderMask({1, L}, ml::DataType::float32);
    const ml::MultiArray hidden({1, cfg::encoderHidden}, ml::DataType::float32);
    const int64_t filled = std::min(L, promptLength);
    std::copy_n(prompt_.begin(), filled, inputIds.data<int32_t>());
    std::fill_n(decoderMask.data<float>(), filled, 1.0f);
    // A prompt that fills the whole sequence leaves no position to decode.
    if (promptLength >= L) return {};

    const ml::FeatureProvider inputs{{"input_ids", inputIds},
                                     {"decoder_mask", decoderMask},
                                     {"encoder_embeddings", embeddings},
                                     {"encoder_mask", encoderMask}};
    const ml::FeatureProvider projectionInputs{{"hidden", hidden}};
    std::vector<int64_t> tokens;
    // Each step runs the decoder over the full length L, with the mask marking the filled
    // positions. With a 10-token prompt, the first step reads position 9 and writes its token to
    // position 10, so an L of 128 allows at most 118 tokens.
    for (int64_t p = promptLength; p < L;) {
        const ml::MultiArray states = models_.decoder->prediction(inputs).multiArray("decoder");
        if (!states) throw ASRError::processingFailed("Canary decoder produced no `decoder`");
        const ml::Shape& shape = states.shape();
        // shape[1] must reach p so that the state at position p - 1 exists.
        if (shape.size() != 3 || shape[0] < 1 || shape[1] < p || shape[2] < cfg::encoderHidden) {
            throw ASRError::processingFailed("Canary decoder produced `decoder` of shape " + ml::describeShape(shape) +
                                             ", expected [1, " + std::to_string(L) + ", 1024]");
        }
        const ml::Shape& strides = states.strides();
        // The view picks the hidden vector at position p - 1, the last filled one, and copies it
        // into hidden, which projectionInputs hands to the projection.
        ml::MultiArray::copy(states.view((p - 1) * strides[1], {1, cfg::encoderHidden}, {strides[0], strides[2]}), hidden);

        const ml::MultiArray logits = models_.projection->prediction(projectionInputs).multiArray("logits");
        if (!logits) throw ASRError::processingFailed("Canary projection produced no `logits`");
        if (logits.count() < 1) throw ASRError::processingFailed("Canary projection produced empty `logits`");
        const int64_t token = argmax(logits);
        // The end token stops decoding and is not returned.
        if (token == cfg::eosId) break;
        tokens.push_back(token);
        // A token id beyond 32 bits cannot come from a real vocabulary; the model cannot take it back either.
        inputIds.data<int32_t>()[p] = static_cast<int32_t>(std::min<int64_t>(token, std::numeric_limits<int32_t>::max()));
        // Setting the mask makes the new token visible to the next decoder run.
        decoderMask.data<float>()[p] = 1.0f;
        ++p;
    }
    return tokens;
}

int64_t CanaryManager::argmax(const ml::MultiArray& logits) { return LogitsArgmax::argmax(logits.toFloats()); }

std::string CanaryManager::detokenize(const std::vector<int64_t>& tokens) const {
    // Token ids become text through the tokenizer; special tokens are then stripped and horizontal
    // whitespace at the edges trimmed.
    return trimHorizontalWhitespace(removeSpecialTokens(decodeCtcTokenIds(tokens, *models_.tokenizer)));
}

}  // namespace vocalith
