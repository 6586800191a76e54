/*
 * Buffers a live mono signal and cuts it into fixed-length, possibly overlapping chunks, delivered
 * to a callback or read by polling. write converts or takes the samples and uses an optional
 * timestamp to pad a gap with silence or overwrite an overlap. It appends under the lock, then,
 * outside the lock, hands each ready chunk to the callback bound at that moment. buffer_ holds
 * writeIndex_ samples starting at bufferStartTime_. takeChunk either reads from the front and
 * drops skipSize_ samples, or reads the newest samples and keeps only the overlap. The startup
 * strategy sets the first chunk's size and the silence before it.
 */
#include "Vocalith/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"

namespace vocalith {
namespace {

// NaN maps to 0, and values are clamped to ±9e15 before rounding, so the cast stays defined and
// sums of a few results still fit in int64_t.
int64_t roundToSamples(double value) {
    // Keeps absurd durations and times from overflowing the sample arithmetic.
    constexpr double limit = 9.0e15;
    if (std::isnan(value)) return 0;
    return static_cast<int64_t>(std::round(std::clamp(value, -limit, limit)));
}

}  // namespace

std::string AudioStreamError::text(Kind kind) {
    switch (kind) {
        case Kind::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
        case Kind::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
        case Kind::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
    }
    return "AudioStreamError";
}

// chunkSkip defaults to chunkDuration, which gives back-to-back chunks. Example at 16000 Hz with 1
// s chunks and a 0.5 s skip: chunkSize_ is 16000, skipSize_ is 8000 and, without
// bufferCapacitySeconds, the buffer holds 24000 samples.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(roundToSamples(chunkDuration * sampleRate)),
      skipSize_(roundToSamples(chunkSkip_ * sampleRate)),
      chunkingStrategy_(chunkingStrategy),
      converter_(platform::audio::AudioFormat::floatMono(sampleRate), false) {
    // !(sampleRate > 0) also rejects a NaN rate.
    if (chunkSize_ < 1 || !(sampleRate > 0)) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    // The skip must lie between one sample and one chunk, so consecutive chunks either overlap or
    // touch.
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    const int64_t capacity = roundToSamples(sampleRate * bufferCapacitySeconds.value_or(chunkDuration + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<size_t>(capacity), 0.0f);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The buffer starts zero-filled, so chunkSize_ - skipSize_ samples of silence count as
            // already written. The start time moves back by their duration, and the first chunk is
            // ready after skipSize_ real samples.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            // The first chunk is only skipSize_ long; takeChunk grows the size by skipSize_ each
            // time until it reaches chunkSize_.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

// Drops the first k samples and advances the start time by k samples. When k exceeds writeIndex_,
// writeIndex_ goes negative, meaning that many leading samples of the next block are discarded.
void AudioStream::forget(int64_t k) {
    if (k < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + k, static_cast<size_t>(writeIndex_ - k) * sizeof(float));
    }
    writeIndex_ -= k;
    bufferStartTime_ += static_cast<double>(k) / sampleRate_;
}

// Returns how many trailing samples of m incoming ones to store. If they would end past limit, the
// front is forgotten so they end at target. Example: capacity and target 24000, writeIndex_ 20000,
// m 30000: forget(26000) leaves writeIndex_ at -6000, so the last 24000 samples are stored from
// index 0.
int64_t AudioStream::makeRoom(int64_t m, int64_t limit, int64_t target) {
    int64_t end = writeIndex_ + m;
    if (end > limit) {
        forget(end - target);
        end = target;
    }
    // Every incoming sample falls before the buffer start; only the non-positive position is
    // recorded.
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return m;
    const int64_t keep = m + writeIndex_;
    writeIndex_ = 0;
    return keep;
}

void AudioStream::append(const float* samples, int64_t count) {
    const int64_t capacity = static_cast<int64_t>(buffer_.size());
    // On overflow, most-recent mode keeps only the current chunk's worth of samples, while
    // fixed-skip mode refills the whole buffer.
    const int64_t target = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
    const int64_t keep = makeRoom(count, capacity, target);
    if (keep <= 0) return;
    // The offset count - keep skips the leading samples that makeRoom chose to drop.
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - keep), static_cast<size_t>(keep) * sizeof(float));
    writeIndex_ += keep;
}

void AudioStream::appendZeros(int64_t zeros, int64_t following) {
    const int64_t capacity = static_cast<int64_t>(buffer_.size());
    const int64_t target = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
    // Limit and target are lowered by following, the length of the block written next, so the
    // silence and that block fit together.
    const int64_t keep = makeRoom(zeros, capacity - following, target - following);
    if (keep <= 0) return;
    std::fill_n(buffer_.data() + writeIndex_, keep, 0.0f);
    writeIndex_ += keep;
}

void AudioStream::write(const platform::audio::PcmBuffer& buffer, std::optional<double> time) {
    const std::vector<float> samples = converter_.resampleBuffer(buffer);
    write(std::span<const float>(samples), time);
}

void AudioStream::write(std::span<const float> samples, std::optional<double> time) {
    const int64_t n = static_cast<int64_t>(samples.size());
    if (n == 0) return;
    {
        std::unique_lock guard(lock_);
        if (time) {
            // The timestamp marks where the block ends. Example at 16000 Hz: start 0, writeIndex_
            // 1600, n 160 and time 0.12 give end 1920 and current 1760, so 160 zeros go in before
            // the block.
            const int64_t end = roundToSamples(*time * sampleRate_);
            const int64_t current = roundToSamples(bufferStartTime_ * sampleRate_) + writeIndex_ + n;
            const int64_t gap = end - current;
            if (gap > 0) appendZeros(gap, n);
            if (gap < 0) {
                // A negative gap moves the write position back so the block overwrites the
                // overlapping tail. If that reaches before the buffer start, the start time moves
                // back instead and writing starts at index 0.
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples.data(), n);
    }
    // Chunks are delivered without the lock held, so a callback may call into the stream. The
    // callback is fetched again after each chunk, so a bind or unbind takes effect between chunks.
    Callback callback = currentCallback();
    while (callback) {
        auto chunk = takeChunk();
        if (!chunk) return;
        callback(std::move(chunk->chunk), chunk->chunkStartTime);
        callback = currentCallback();
    }
}

AudioStream::Callback AudioStream::currentCallback() const {
    std::shared_lock guard(lock_);
    return callback_;
}

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    std::unique_lock guard(lock_);
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk result;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        result.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        result.chunkStartTime = bufferStartTime_;
    } else {
        result.chunk.assign(buffer_.begin() + (writeIndex_ - temporaryChunkSize_), buffer_.begin() + writeIndex_);
        result.chunkStartTime = bufferStartTime_ + static_cast<double>(writeIndex_ - temporaryChunkSize_) / sampleRate_;
    }
    // With 16000-sample chunks and an 8000-sample skip, ramp-up yields an 8000-sample chunk, then
    // a 16000-sample one; from then on each chunk drops 8000 samples. Most-recent mode cuts the
    // buffer to chunkSize_ - skipSize_ samples, so the next chunk waits for skipSize_ new ones.
    if (temporaryChunkSize_ == chunkSize_) {
        if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) forget(skipSize_);
        else forget(writeIndex_ - (chunkSize_ - skipSize_));
    } else {
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return result;
}

// Shares takeChunk's state with the callback path, so a chunk taken here is not delivered to the
// callback.
std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() { return takeChunk(); }

bool AudioStream::hasNewChunk() const {
    std::shared_lock guard(lock_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Callback callback) {
    // The old callback is moved out under the lock and destroyed only after the lock is released,
    // so its destructor runs without the lock.
    Callback previous;
    {
        std::unique_lock guard(lock_);
        previous = std::exchange(callback_, std::move(callback));
    }
}

void AudioStream::bindAsync(std::function<void(std::vector<float>, double)> callback) {
    // The handler is shared by every posted task instead of being copied into each. Each chunk
    // runs on the shared thread pool, and an exception from it is logged rather than passed back
    // to write.
    auto shared = std::make_shared<std::function<void(std::vector<float>, double)>>(std::move(callback));
    bind([shared](std::vector<float> chunk, double start) {
        ThreadPool::shared().post([shared, chunk = std::move(chunk), start]() mutable {
            try {
                (*shared)(std::move(chunk), start);
            } catch (const std::exception& error) {
                AppLogger("AudioStream").error(std::string("Chunk handler failed: ") + error.what());
            }
        });
    });
}

void AudioStream::unbind() { bind(nullptr); }

}  // namespace vocalith
