#include <algorithm>
#include <cmath>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

namespace vocalith {

namespace ml = platform::ml;

struct StreamingNemotronAsrManager::ChunkResult {
    std::optional<ml::MultiArray> cacheChannel;
    std::optional<ml::MultiArray> cacheTime;
    std::optional<ml::MultiArray> cacheLen;
    ml::MultiArray melCache;
    std::vector<int64_t> tokenIds;
    std::vector<TokenTiming> timings;
    int64_t frames = 0;
    DecoderState state;
};

namespace {

// Token ids travel as 32-bit integers; no real vocabulary comes near this many logits.
constexpr int64_t maxLogits = int64_t{1} << 24;

ml::MultiArray asFloat32(const ml::MultiArray& array) {
    return array.dataType() == ml::DataType::float32 ? array : array.converted(ml::DataType::float32);
}

ml::MultiArray scalarInt32(const ml::Shape& shape, int32_t value) {
    ml::MultiArray array(shape, ml::DataType::int32);
    *array.data<int32_t>() = value;
    return array;
}

// Element [0, i, index] of a rank-3 float array for every i, as a [1, n, 1] array.
ml::MultiArray column(const ml::MultiArray& source, int64_t index) {
    const int64_t n = source.shape()[1];
    const int64_t stride = source.strides()[1];
    const float* from = source.data<float>() + index * source.strides()[2];
    ml::MultiArray result({1, n, 1}, ml::DataType::float32);
    float* to = result.data<float>();
    for (int64_t i = 0; i < n; ++i) to[i] = from[i * stride];
    return result;
}

// The index of the largest logit, the lowest on ties. NaNs are passed over; logits that are all NaN, or a
// count no vocabulary has, say nothing and fail the chunk. Logits that stop short of the blank could never
// end a frame, and would fill every frame with the most tokens it may emit.
int64_t argmax(const ml::MultiArray& logits, int64_t blankIdx) {
    const int64_t count = logits.count();
    if (count <= blankIdx || count > maxLogits) {
        throw ASRError::processingFailed("Joint produced " + std::to_string(count) + " logits");
    }
    const ml::MultiArray values = asFloat32(logits);
    int64_t best = -1;
    float bestValue = 0;
    if (values.isContiguous()) {
        const float* data = values.data<float>();
        for (int64_t i = 0; i < count; ++i) {
            if (!std::isnan(data[i]) && (best < 0 || data[i] > bestValue)) {
                best = i;
                bestValue = data[i];
            }
        }
    } else {
        for (int64_t i = 0; i < count; ++i) {
            const auto value = static_cast<float>(values.value(i));
            if (!std::isnan(value) && (best < 0 || value > bestValue)) {
                best = i;
                bestValue = value;
            }
        }
    }
    if (best < 0) throw ASRError::processingFailed("Joint produced no numeric logits");
    return best;
}

void requireShape(const ml::MultiArray& array, const ml::Shape& shape, const char* name) {
    if (array.shape() != shape) {
        throw ASRError::processingFailed(std::string(name) + " has shape " +
                                         ml::describeShape(array.shape()) + ", expected " +
                                         ml::describeShape(shape));
    }
}

}  // namespace

void StreamingNemotronAsrManager::processChunk(std::span<const float> chunk) {
    ChunkResult result = decodeChunk(chunk);

    // The chunk decoded whole: only now does the recogniser move on, so a chunk that fails anywhere can
    // be decoded again against the same caches without losing or doubling tokens.
    if (result.cacheChannel) cacheChannel_ = *result.cacheChannel;
    if (result.cacheTime) cacheTime_ = *result.cacheTime;
    if (result.cacheLen) cacheLen_ = *result.cacheLen;
    melCache_ = result.melCache;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), result.timings.begin(),
                                    result.timings.end());
    absoluteFrameBase_ += result.frames;
    lastToken_ = result.state.lastToken;
    hState_ = result.state.h;
    cState_ = result.state.c;
    ++processedChunks_;

    // Last, so that a callback that resets the recogniser is not undone by the rest of the chunk.
    if (!result.tokenIds.empty() && partialCallback_ && tokenizer_) {
        StreamingAsrUtils::notify(partialCallback_, decodeText(), logger_, "partial");
    }
}

StreamingNemotronAsrManager::ChunkResult StreamingNemotronAsrManager::decodeChunk(
    std::span<const float> chunk) const {
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ ||
        !hState_ || !cState_) {
        throw ASRError::notInitialized();
    }
    const ml::MultiArray mel = melExtractor_->melSpectrogram(chunk);
    const ml::FeatureProvider output =
        encoder_->prediction({{"mel", prependMelCache(mel)},
                              {"mel_length", scalarInt32({1}, static_cast<int32_t>(config_.totalMelFrames))},
                              {"cache_channel", cacheChannel_},
                              {"cache_time", cacheTime_},
                              {"cache_len", cacheLen_}});
    ChunkResult result;
    result.cacheChannel = EncoderCacheManager::replacementCache(output, "cache_channel_out", cacheChannel_);
    result.cacheTime = EncoderCacheManager::replacementCache(output, "cache_time_out", cacheTime_);
    result.cacheLen = EncoderCacheManager::replacementCache(output, "cache_len_out", cacheLen_);
    const ml::MultiArray raw = output.multiArray("encoded");
    if (!raw) throw ASRError::processingFailed("Encoder failed to produce output");
    const ml::Shape& shape = raw.shape();
    // The encoder subsamples its mel input, so it never has more frames than that input.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] > config_.totalMelFrames) {
        throw ASRError::processingFailed("Encoder output encoded has shape " + ml::describeShape(shape));
    }
    const ml::MultiArray encoded = asFloat32(raw);
    result.melCache = extractMelCache(mel);

    result.frames = shape[2];
    result.state = {hState_, cState_, lastToken_};
    for (int64_t t = 0; t < result.frames; ++t) decodeFrame(column(encoded, t), t, result.state, result);
    return result;
}

void StreamingNemotronAsrManager::decodeFrame(const ml::MultiArray& frame, int64_t frameIndex,
                                              DecoderState& state, ChunkResult& result) const {
    const ml::MultiArray tokenLength = scalarInt32({1}, 1);
    for (int emitted = 0; emitted < maxSymbolsPerFrame; ++emitted) {
        const ml::MultiArray token = scalarInt32({1, 1}, state.lastToken);
        ml::MultiArray logits, h, c;
        if (decoderJoint_) {
            const ml::FeatureProvider out = decoderJoint_->prediction({{"token", token},
                                                                       {"token_length", tokenLength},
                                                                       {"h_in", state.h},
                                                                       {"c_in", state.c},
                                                                       {"encoder", frame}});
            logits = out.multiArray("logits");
            h = out.multiArray("h_out");
            c = out.multiArray("c_out");
            if (!logits || !h || !c) throw ASRError::processingFailed("Fused decoder_joint failed");
        } else {
            const ml::FeatureProvider decoded = decoder_->prediction(
                {{"token", token}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}});
            const ml::MultiArray decoderOut = decoded.multiArray("decoder_out");
            h = decoded.multiArray("h_out");
            c = decoded.multiArray("c_out");
            if (!decoderOut || !h || !c) throw ASRError::processingFailed("Decoder failed");
            const ml::Shape& shape = decoderOut.shape();
            if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1) {
                throw ASRError::processingFailed("Decoder output decoder_out has shape " +
                                                 ml::describeShape(shape));
            }
            const ml::FeatureProvider joined =
                joint_->prediction({{"encoder", frame}, {"decoder", column(asFloat32(decoderOut), 0)}});
            logits = joined.multiArray("logits");
            if (!logits) throw ASRError::processingFailed("Joint failed");
        }
        const int64_t k = argmax(logits, config_.blankIdx);
        if (k == config_.blankIdx) return;  // the prediction state stays as it was

        // The state goes back into the prediction network at the next step and chunk.
        requireShape(h, state.h.shape(), "Decoder state h_out");
        requireShape(c, state.c.shape(), "Decoder state c_out");
        result.tokenIds.push_back(k);
        const double start = static_cast<double>(absoluteFrameBase_ + frameIndex) * encoderFrameSeconds;
        result.timings.push_back({tokenizer_ ? tokenizer_->rawToken(k).value_or("") : std::string(), k, start,
                                  start + encoderFrameSeconds, 1.0f});
        state.h = h;
        state.c = c;
        state.lastToken = static_cast<int32_t>(k);
    }
}

ml::MultiArray StreamingNemotronAsrManager::prependMelCache(const ml::MultiArray& mel) const {
    const int64_t bands = config_.melFeatures;
    const int64_t total = config_.totalMelFrames;
    ml::MultiArray input({1, bands, total}, ml::DataType::float32);
    float* to = input.data<float>();
    const ml::Shape& toStrides = input.strides();
    const auto copyFrames = [&](const ml::MultiArray& from, int64_t count, int64_t fromFrame,
                                int64_t toFrame) {
        const float* source = from.data<float>();
        const ml::Shape& strides = from.strides();
        for (int64_t m = 0; m < bands; ++m) {
            for (int64_t t = 0; t < count; ++t) {
                to[m * toStrides[1] + (toFrame + t) * toStrides[2]] =
                    source[m * strides[1] + (fromFrame + t) * strides[2]];
            }
        }
    };
    // With no cache yet (the first chunk after a reset) the frames in front stay zero.
    if (melCache_) copyFrames(melCache_, std::min(melCache_.shape()[2], total), 0, 0);
    const int64_t pre = config_.preEncodeCache;
    copyFrames(mel, std::min(total - pre, mel.shape()[2]), 0, pre);
    return input;
}

ml::MultiArray StreamingNemotronAsrManager::extractMelCache(const ml::MultiArray& mel) const {
    // With one frame more than the chunk, the cache holds the frames the encoder input ended on plus the
    // boundary frame it left out, so the next input starts where this one stopped.
    const int64_t bands = config_.melFeatures;
    const int64_t frames = mel.shape()[2];
    const int64_t keep = std::min(frames, config_.preEncodeCache);
    ml::MultiArray cache({1, bands, keep}, ml::DataType::float32);
    const float* from = mel.data<float>();
    float* to = cache.data<float>();
    for (int64_t m = 0; m < bands; ++m) {
        for (int64_t t = 0; t < keep; ++t) {
            to[m * keep + t] = from[m * mel.strides()[1] + (frames - keep + t) * mel.strides()[2]];
        }
    }
    return cache;
}

}  // namespace vocalith
