#include <algorithm>
#include <cmath>
#include <cstring>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// An encoder output that replaces a cache: absent keeps the old one; a wrong shape is refused, since it
// would be fed straight back to the encoder.
std::optional<ml::MultiArray> replacement(const ml::FeatureProvider& output, const char* name,
                                          const ml::MultiArray& current) {
    const ml::MultiArray array = output.multiArray(name);
    if (!array) return std::nullopt;
    if (array.shape() != current.shape()) {
        throw ASRError::processingFailed(std::string("Encoder output ") + name + " has shape " +
                                         ml::describeShape(array.shape()) + ", expected " +
                                         ml::describeShape(current.shape()));
    }
    return array;
}

}  // namespace

void StreamingEouAsrManager::processAvailableChunks() {
    const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
    const auto shift = static_cast<std::size_t>(chunkSize_.shiftSamples());
    // Decoded samples leave the queue in one go rather than a shift at a time, which moved the rest
    // of a long queue for every chunk.
    std::size_t consumed = 0;
    const auto dropConsumed = [&] {
        if (consumed == 0) return;
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
        consumed = 0;
        ++audioBufferGeneration_;
    };
    // Each pass consumes a shift or starts over on a queue a callback replaced, so the loop ends.
    while (audioBuffer_.size() - consumed >= chunkSamples) {
        const auto first = audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed);
        const std::vector<float> chunk(first, first + static_cast<std::ptrdiff_t>(chunkSamples));
        const uint64_t generation = audioBufferGeneration_;
        try {
            processChunk(chunk);
        } catch (...) {
            dropConsumed();  // the failed chunk stays queued
            throw;
        }
        if (audioBufferGeneration_ != generation) {
            consumed = 0;
            continue;
        }
        consumed += std::min(shift, audioBuffer_.size() - consumed);
    }
    dropConsumed();
}

void StreamingEouAsrManager::processChunk(const std::vector<float>& chunk) {
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_) {
        throw ASRError::notInitialized();
    }
    // Pre-emphasis restarts at every chunk.
    const AudioMelSpectrogram::FlatResult mel = melProcessor_->computeFlat(chunk, 0.0f);
    const int64_t frames = mel.numFrames;
    if (frames < 1 || mel.mel.size() != static_cast<std::size_t>(128 * frames)) {
        throw ASRError::processingFailed("Mel front end produced no frames");
    }
    ml::MultiArray signal({1, 128, frames}, ml::DataType::float32);
    std::memcpy(signal.data<float>(), mel.mel.data(), mel.mel.size() * sizeof(float));
    ml::MultiArray length({1}, ml::DataType::int32);
    *length.data<int32_t>() = mel.melLength;

    const ml::FeatureProvider output =
        streamingEncoder_->prediction({{"audio_signal", signal},
                                       {"audio_length", length},
                                       {"pre_cache", *preCache_},
                                       {"cache_last_channel", *cacheLastChannel_},
                                       {"cache_last_time", *cacheLastTime_},
                                       {"cache_last_channel_len", *cacheLastChannelLen_}});
    const auto newPreCache = replacement(output, "new_pre_cache", *preCache_);
    const auto newChannel = replacement(output, "new_cache_last_channel", *cacheLastChannel_);
    const auto newTime = replacement(output, "new_cache_last_time", *cacheLastTime_);
    const auto newChannelLen = replacement(output, "new_cache_last_channel_len", *cacheLastChannelLen_);
    const ml::MultiArray encoded = output.multiArray("encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");

    // The decoder restores its own state when it fails; the caches and lists change only after it
    // succeeded, so a failed chunk can be decoded again without losing or doubling anything.
    const RnntDecoder::DecodeResult result =
        rnntDecoder_->decodeWithEOU(encoded, 0, 0, chunkSize_.validOutputLen());

    if (newPreCache) preCache_ = *newPreCache;
    if (newChannel) cacheLastChannel_ = *newChannel;
    if (newTime) cacheLastTime_ = *newTime;
    if (newChannelLen) cacheLastChannelLen_ = *newChannelLen;
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

    const bool hasTokens = !result.tokenIds.empty();
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    if (tokenizer_ && hasTokens) {
        for (const int64_t id : result.tokenIds) {
            accumulatedRawTokenStrings_.push_back(
                tokenizer_->piece(id).value_or("<id:" + std::to_string(id) + ">"));
        }
    }
    if (hasTokens) {
        const auto frameDurationMs =
            static_cast<int64_t>(std::lround(static_cast<float>(chunkSize_.shiftSamples()) * 1000.0f /
                                             (static_cast<float>(chunkSize_.validOutputLen()) * 16000.0f)));
        const int64_t baseFrame = processedChunks_ * chunkSize_.validOutputLen();
        const auto times = computeTokenTimestampsMs(baseFrame, result.tokenFrames, frameDurationMs);
        accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
    }
    const bool partialDue = partialCallback_ && tokenizer_ && hasTokens;
    totalSamplesProcessed_ += chunkSize_.shiftSamples();
    const bool eouConfirmed = debounce(hasTokens, result.eouDetected);
    ++processedChunks_;
    // The callbacks run once the chunk is wholly committed: they may call back into the recogniser
    // (a reset at the end of an utterance) without a later step of this chunk undoing what they did.
    const bool eouDue = eouConfirmed && eouCallback_ && tokenizer_;
    if (!partialDue && !eouDue) return;
    const std::string text = tokenizer_->decode(accumulatedTokenIds_);
    if (partialDue) notify(partialCallback_, text, "partial");
    // Unless the partial callback has reset the recogniser or removed the callback meanwhile.
    if (eouDue && eouDetected_ && eouCallback_) notify(eouCallback_, text, "end-of-utterance");
}

bool StreamingEouAsrManager::debounce(bool chunkHadTokens, bool decoderReportedEou) {
    const int64_t now = totalSamplesProcessed_;
    if (chunkHadTokens) {
        eouFirstDetectedAt_.reset();
        return false;
    }
    const bool pending = eouFirstDetectedAt_.has_value();
    if (!pending && !decoderReportedEou) return false;
    if (eouDetected_) {
        if (!pending) eouFirstDetectedAt_ = now;
        return false;
    }
    const int64_t start = pending ? *eouFirstDetectedAt_ : now;
    eouFirstDetectedAt_ = start;
    const int64_t elapsedMs = (now - start) * 1000 / 16000;
    if (elapsedMs < eouDebounceMs_) return false;
    eouDetected_ = true;
    const int64_t nowMs = now * 1000 / 16000;
    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(nowMs) +
                 "ms)");
    accumulatedEouTimestampsMs_.push_back(nowMs);
    return true;
}

void StreamingEouAsrManager::notify(Callback callback, const std::string& text, const char* name) {
    // The chunk is already committed: a throwing callback must not leave it queued to be decoded twice.
    StreamingAsrUtils::notify(std::move(callback), text, logger_, name);
}

}  // namespace vocalith
