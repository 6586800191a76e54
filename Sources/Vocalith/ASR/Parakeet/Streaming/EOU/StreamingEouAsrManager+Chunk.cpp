/*
 * Decodes queued audio chunk by chunk. processAvailableChunks slides a chunkSamples window by
 * shiftSamples over audioBuffer_ and hands each window to processChunk. processChunk builds a
 * 128-row mel, runs the streaming encoder with the four caches, and decodes with the transducer.
 * It then commits caches, tokens, timestamps and the debounced end-of-utterance state, and only
 * after that fires the callbacks. debounce turns per-chunk decoder end-of-utterance flags into a
 * single confirmed event after eouDebounceMs_ of tokenless audio.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

namespace vocalith {

namespace ml = platform::ml;

void StreamingEouAsrManager::processAvailableChunks() {
    // The generation counter lets the chunking loop detect a callback that cleared or drained
    // audioBuffer_ while it was iterating.
    StreamingAsrUtils::processQueuedChunks(audioBuffer_, audioBufferGeneration_,
                                           static_cast<std::size_t>(chunkSize_.chunkSamples()),
                                           static_cast<std::size_t>(chunkSize_.shiftSamples()),
                                           [this](const std::vector<float>& chunk) { processChunk(chunk); });
}

void StreamingEouAsrManager::processChunk(const std::vector<float>& chunk) {
    // install sets all of these, and cleanup clears them, so processing before loading or after
    // cleanup throws here.
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_) {
        throw ASRError::notInitialized();
    }
    // Pre-emphasis restarts at every chunk.
    const AudioMelSpectrogram::FlatResult mel = melProcessor_->computeFlat(chunk, 0.0f);
    const int64_t frames = mel.numFrames;
    // The copy below needs exactly 128 × frames floats to fill the {1, 128, frames} array; any
    // other size would overrun or misalign it.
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
    using EncoderCacheManager::replacementCache;
    // Replacements are read and shape-checked before decoding, so a wrong-shaped cache throws
    // while the stored caches are still untouched.
    const auto newPreCache = replacementCache(output, "new_pre_cache", *preCache_);
    const auto newChannel = replacementCache(output, "new_cache_last_channel", *cacheLastChannel_);
    const auto newTime = replacementCache(output, "new_cache_last_time", *cacheLastTime_);
    const auto newChannelLen = replacementCache(output, "new_cache_last_channel_len", *cacheLastChannelLen_);
    const ml::MultiArray encoded = output.multiArray("encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");

    // The decoder restores its own state when it fails; the caches and lists change only after it
    // succeeded, so a failed chunk can be decoded again without losing or doubling anything.
    const RnntDecoder::DecodeResult result =
        rnntDecoder_->decodeWithEOU(encoded, 0, 0, chunkSize_.validOutputLen());

    // A missing output keeps the previous cache for the next chunk.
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
        // Milliseconds per decoder output frame, rounded. For example, 160 ms gives
        // 1280·1000/(2·16000) = 40, and 320 ms gives 5120·1000/(4·16000) = 80.
        const auto frameDurationMs =
            static_cast<int64_t>(std::lround(static_cast<float>(chunkSize_.shiftSamples()) * 1000.0f /
                                             (static_cast<float>(chunkSize_.validOutputLen()) * 16000.0f)));
        // processedChunks_ is still the count before this chunk, so the first chunk starts at
        // frame 0. For example, with 160 ms chunks, chunk 3 starts at frame 6, and a token at
        // frame 1 is stamped (6+1)·40 = 280 ms.
        const int64_t baseFrame = processedChunks_ * chunkSize_.validOutputLen();
        const auto times = computeTokenTimestampsMs(baseFrame, result.tokenFrames, frameDurationMs);
        accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
    }
    const bool partialDue = partialCallback_ && tokenizer_ && hasTokens;
    // Advanced before debounce, so the elapsed time it measures includes this chunk.
    totalSamplesProcessed_ += chunkSize_.shiftSamples();
    const bool eouConfirmed = debounce(hasTokens, result.eouDetected);
    ++processedChunks_;
    // The callbacks run once the chunk is wholly committed: they may call back into the recogniser
    // (a reset at the end of an utterance) without a later step of this chunk undoing what they did.
    const bool eouDue = eouConfirmed && eouCallback_ && tokenizer_;
    // Skips the full detokenization when no callback would receive it.
    if (!partialDue && !eouDue) return;
    // The whole accumulated transcript, not just this chunk's tokens.
    const std::string text = tokenizer_->decode(accumulatedTokenIds_);
    if (partialDue) StreamingAsrUtils::notify(partialCallback_, text, logger_, "partial");
    // Unless the partial callback has reset the recogniser or removed the callback meanwhile.
    if (eouDue && eouDetected_ && eouCallback_) {
        StreamingAsrUtils::notify(eouCallback_, text, logger_, "end-of-utterance");
    }
}

// Any chunk with tokens cancels a pending end of utterance. Once the decoder has flagged one, the
// start time persists across tokenless chunks even if later chunks do not flag again. After a
// confirmation, eouDetected_ blocks further events until reset, while new flags only restart the
// timer. For example, with 80 ms shifts and a 1280 ms debounce, a flag at chunk k gives elapsed 0;
// tokenless chunks k+1…k+16 add 80 ms each, and chunk k+16 confirms. A debounce of 0 confirms on
// the first flag.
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
    // Samples to milliseconds at 16 kHz, truncated by integer division.
    const int64_t elapsedMs = (now - start) * 1000 / 16000;
    if (elapsedMs < eouDebounceMs_) return false;
    eouDetected_ = true;
    const int64_t nowMs = now * 1000 / 16000;
    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(nowMs) +
                 "ms)");
    // Each confirmation adds exactly one end-of-utterance timestamp.
    accumulatedEouTimestampsMs_.push_back(nowMs);
    return true;
}

}  // namespace vocalith
