/*
 * Turns 16-bit-free float audio into text with a non-autoregressive pipeline: the preprocessor
 * produces feature frames, the encoder runs over them padded to a bucket size, the CIF-alphas
 * model gives one weight per frame, and integrate-and-fire groups encoder rows into one embedding
 * per token. One decoder pass then scores all fired tokens at once, and its per-position argmax
 * becomes text or timed segments. Both transcribe paths share encodeAndFire and skip the decoder
 * when nothing fires. Model failures and malformed outputs surface as ASRError processingFailed.
 */
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "Platform/ML/FeatureProvider.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerCif.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoder.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"
#include "Vocalith/ASR/Shared/SpeechInputs.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

namespace vocalith {

namespace ml = platform::ml;
namespace cfg = ParaformerConfig;

namespace {

// Function-local static, so the logger is built once, on first use, with thread-safe
// initialisation.
const AppLogger& logger() {
    static const AppLogger instance("ParaformerManager");
    return instance;
}

// Copies the first `count` rows into a float32 array laid out as consecutive rows of encoderDim
// floats, so row i starts at i × encoderDim. Only the first encoderDim values of a longer row are
// copied. The callers keep `count` within the array's row capacity: encodeAndFire caps frames at
// decoderEncFrames and embeddings at decoderMaxTokens, matching the shapes runDecoder allocates.
void fillRows(const ml::MultiArray& into, const std::vector<std::vector<float>>& rows, int64_t count) {
    float* data = into.data<float>();
    for (int64_t i = 0; i < count; ++i) {
        const auto& row = rows[static_cast<std::size_t>(i)];
        if (static_cast<int64_t>(row.size()) < cfg::encoderDim) {
            throw ASRError::processingFailed("Paraformer decoder input row holds " + std::to_string(row.size()) +
                                             " values, fewer than 512");
        }
        std::memcpy(data + i * cfg::encoderDim, row.data(), static_cast<std::size_t>(cfg::encoderDim) * sizeof(float));
    }
}

}  // namespace

// Every one of the four model pointers is checked here, so later calls can dereference them
// without checks; the vocabulary is not checked.
ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {
    if (!models_.preprocessor || !models_.encoder || !models_.cifAlphas || !models_.decoder) {
        throw std::invalid_argument("ParaformerManager needs all four of its models");
    }
}

// Downloads whatever is missing, loads it, and then builds the manager, which throws
// invalid_argument if a model came back null.
ParaformerManager ParaformerManager::load(const ParaformerPrecision& precision,
                                          const DownloadProgressHandler& progressHandler) {
    return ParaformerManager(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

// Resamples the file with AudioConverter and hands the samples to the span overload.
std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) const {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) const {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribeWithTimestamps(samples);
}

// Runs the stages shared by both transcribe paths. validLen is the frame count used by the
// encoder, the CIF weights, the row copy and the decoder alike, so all of them see the same
// truncated length.
ParaformerManager::Encoded ParaformerManager::encodeAndFire(std::span<const float> audio) const {
    const ml::MultiArray features = runPreprocessor(audio);
    Encoded encoded;
    // The frame count is read from dimension 1 of the feature array.
    int64_t frames = features.shape()[1];
    // The decoder's `enc` input has exactly decoderEncFrames rows and fillRows writes validLen
    // rows, so longer audio must be cut here rather than overflow that buffer.
    if (frames > cfg::decoderEncFrames) {
        logger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                         std::to_string(cfg::decoderEncFrames));
        frames = cfg::decoderEncFrames;
    }
    encoded.validLen = frames;
    // The encoder runs at the bucket chosen for this frame count; only the first `frames` rows of
    // its output are read back.
    const ml::MultiArray encOut = runEncoder(features, frames, cfg::pickEncoderBucket(frames));
    encoded.alphas = runCifAlphas(encOut, frames);
    encoded.rows = rows(encOut, frames, cfg::encoderDim);
    // Only the embeddings are kept from integrate-and-fire; the fire-frame positions it also
    // returns are dropped here.
    encoded.embeds = ParaformerCif::integrateAndFireWithFireFrames(encoded.rows, encoded.alphas).embeds;
    // Extra tokens are dropped because the decoder's `ac` input holds only decoderMaxTokens rows.
    if (static_cast<int64_t>(encoded.embeds.size()) > cfg::decoderMaxTokens) encoded.embeds.resize(cfg::decoderMaxTokens);
    return encoded;
}

std::string ParaformerManager::transcribe(std::span<const float> audio) const {
    const Encoded encoded = encodeAndFire(audio);
    const int64_t tokens = static_cast<int64_t>(encoded.embeds.size());
    // With no fired token the decoder is never run and the result is empty.
    if (tokens == 0) return {};
    return decode(runDecoder(encoded.rows, encoded.validLen, encoded.embeds, tokens), tokens);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) const {
    const Encoded encoded = encodeAndFire(audio);
    const int64_t tokens = static_cast<int64_t>(encoded.embeds.size());
    if (tokens == 0) return {};
    const ml::MultiArray logits = runDecoder(encoded.rows, encoded.validLen, encoded.embeds, tokens);
    // Timing comes from the CIF weights and the raw audio, not from the decoder.
    return decodeWithTimestamps(logits, tokens, encoded.alphas, audio);
}

ml::MultiArray ParaformerManager::runPreprocessor(std::span<const float> audio) const {
    return SpeechInputs::runPreprocessor(*models_.preprocessor, audio, cfg::waveformScale, cfg::featureDim, "Paraformer");
}

// Features are padded to `bucket` frames, and `speech_lengths` tells the encoder how many of them
// are real.
ml::MultiArray ParaformerManager::runEncoder(const ml::MultiArray& features, int64_t validLen, int64_t bucket) const {
    const ml::MultiArray speech = SpeechInputs::paddedSpeech(features, validLen, bucket, cfg::featureDim);
    const ml::FeatureProvider out =
        models_.encoder->prediction(ml::FeatureProvider{{"speech", speech}, {"speech_lengths", SpeechInputs::int32Scalar(validLen)}});
    const ml::MultiArray encOut = out.multiArray("enc_out");
    if (!encOut) throw ASRError::processingFailed("Paraformer encoder produced no `enc_out`");
    return encOut;
}

// Takes the first validLen values of `alphas` in flat order, whatever its shape, and throws when
// the model returned fewer values than that.
std::vector<float> ParaformerManager::runCifAlphas(const ml::MultiArray& encOut, int64_t validLen) const {
    const ml::FeatureProvider out = models_.cifAlphas->prediction(ml::FeatureProvider{{"enc_out", encOut}});
    const ml::MultiArray alphas = out.multiArray("alphas");
    if (!alphas) throw ASRError::processingFailed("Paraformer CifAlphas produced no `alphas`");
    if (alphas.count() < validLen) {
        throw ASRError::processingFailed("Paraformer CifAlphas produced `alphas` of shape " +
                                         ml::describeShape(alphas.shape()) + " for " + std::to_string(validLen) +
                                         " frames");
    }
    std::vector<float> weights(static_cast<std::size_t>(validLen));
    const std::vector<float> all = alphas.toFloats();
    std::copy_n(all.begin(), validLen, weights.begin());
    // A weight that is not finite would make every later step fire and poison every embedding.
    for (const float weight : weights) {
        if (!std::isfinite(weight)) throw ASRError::processingFailed("Paraformer CifAlphas produced a non-finite weight");
    }
    return weights;
}

// Copies element [0, i, 0..dim) for each row i. The fast path memcpys straight from the buffer and
// needs float32 data, unit inner stride, and enough elements for the last row. For example, count
// 3, row stride 520 and dim 512 need an extent of at least 2 × 520 + 512 = 1552. Anything else
// goes element by element through value(), converting to float.
std::vector<std::vector<float>> ParaformerManager::rows(const ml::MultiArray& array, int64_t count, int64_t dim) {
    const ml::Shape& shape = array.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < count || shape[2] < dim) {
        throw ASRError::processingFailed("Paraformer encoder produced `enc_out` of shape " + ml::describeShape(shape) +
                                         ", expected [1, at least " + std::to_string(count) + ", " +
                                         std::to_string(dim) + "]");
    }
    std::vector<std::vector<float>> result(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(dim)));
    const int64_t stride = array.strides()[1];
    const bool dense = array.dataType() == ml::DataType::float32 && array.strides()[2] == 1 &&
                       (count == 0 || array.extent() >= (count - 1) * stride + dim);
    for (int64_t i = 0; i < count; ++i) {
        auto& row = result[static_cast<std::size_t>(i)];
        if (dense) {
            std::memcpy(row.data(), array.data<float>() + i * stride, static_cast<std::size_t>(dim) * sizeof(float));
            continue;
        }
        for (int64_t d = 0; d < dim; ++d) {
            const std::array<int64_t, 3> index{0, i, d};
            row[static_cast<std::size_t>(d)] = static_cast<float>(array.value(index));
        }
    }
    return result;
}

// Both inputs are fixed-shape arrays whatever the real lengths; `elen` and `tn` tell the decoder
// how many frame rows and token rows are valid.
ml::MultiArray ParaformerManager::runDecoder(const std::vector<std::vector<float>>& encRows, int64_t validLen,
                                             const std::vector<std::vector<float>>& embeds, int64_t tokenCount) const {
    const ml::MultiArray enc({1, cfg::decoderEncFrames, cfg::encoderDim}, ml::DataType::float32);
    fillRows(enc, encRows, validLen);
    const ml::MultiArray ac({1, cfg::decoderMaxTokens, cfg::encoderDim}, ml::DataType::float32);
    fillRows(ac, embeds, tokenCount);
    const ml::FeatureProvider out = models_.decoder->prediction(ml::FeatureProvider{
        {"enc", enc}, {"elen", SpeechInputs::int32Scalar(validLen)}, {"ac", ac}, {"tn", SpeechInputs::int32Scalar(tokenCount)}});
    const ml::MultiArray logits = out.multiArray("logits");
    if (!logits) throw ASRError::processingFailed("Paraformer decoder produced no `logits`");
    return logits;
}

// Takes the argmax id of each of the first tokenCount positions, then passes the kept ids to the
// CTC token-id decoder with the model's vocabulary.
std::string ParaformerManager::decode(const ml::MultiArray& logits, int64_t tokenCount) const {
    std::vector<int64_t> kept;
    for (const int64_t id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        // Ids not above eosId are dropped, and so are ids the vocabulary does not contain.
        if (id > cfg::eosId && models_.vocabulary.contains(id)) kept.push_back(id);
    }
    return decodeCtcTokenIds(kept, models_.vocabulary);
}

}  // namespace vocalith
