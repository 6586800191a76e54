/*
 * Implements a locked ring of float samples. append writes at writePosition_ modulo the capacity,
 * and getChunkWithPartial copies from readPosition_ and then advances it. count_ links the two
 * positions so that neither overtakes the other. Each consumed chunk is recorded with its running
 * sample range and its wall-clock time.
 */
#include "Vocalith/ASR/Parakeet/AudioBuffer.hpp"

#include <algorithm>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {

// A negative capacity is clamped to zero, which leaves a ring that accepts only empty appends.
AudioBuffer::AudioBuffer(int64_t capacity)
    : buffer_(static_cast<std::size_t>(std::max<int64_t>(0, capacity)), 0.0f), capacity_(std::max<int64_t>(0, capacity)) {
    logger_.debug("Audio buffer of " + std::to_string(capacity_) + " samples");
}

void AudioBuffer::append(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    const auto n = static_cast<int64_t>(samples.size());
    // The check compares against the free space instead of computing count_ + n, so it cannot
    // overflow. A whole append is rejected before any sample is written.
    if (n > capacity_ - count_) {
        throw ASRError::processingFailed("Audio buffer overflow: " + std::to_string(n) + " samples do not fit in " +
                                         std::to_string(capacity_ - count_) + " free");
    }
    for (int64_t i = 0; i < n; ++i) {
        buffer_[static_cast<std::size_t>(writePosition_)] = samples[static_cast<std::size_t>(i)];
        writePosition_ = (writePosition_ + 1) % capacity_;
    }
    count_ += n;
}

// Callers already hold the lock. Reads wrap through the modulo: with capacity 4, readPosition_ 3
// and size 2, it copies slots 3 and 0.
std::vector<float> AudioBuffer::copyOut(int64_t size) const {
    std::vector<float> out(static_cast<std::size_t>(size));
    for (int64_t i = 0; i < size; ++i) {
        out[static_cast<std::size_t>(i)] = buffer_[static_cast<std::size_t>((readPosition_ + i) % capacity_)];
    }
    return out;
}

std::vector<float> AudioBuffer::read(int64_t size, bool consume) {
    std::vector<float> out = copyOut(size);
    if (consume) {
        readPosition_ = (readPosition_ + size) % capacity_;
        count_ -= size;
        // clear does not reset consumed_, so the recorded ranges keep counting across clears.
        processedChunks_.push_back({consumed_, consumed_ + size, std::chrono::system_clock::now()});
        consumed_ += size;
    }
    return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(int64_t size) { return getChunkWithPartial(size, false); }

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(int64_t requestedSize, bool allowPartial) {
    std::lock_guard lock(mutex_);
    if (requestedSize <= 0 || count_ == 0) return std::nullopt;
    if (count_ < requestedSize && !allowPartial) return std::nullopt;
    // With 300 samples waiting and 512 requested, a partial read returns the 300 samples. A strict
    // read returns nothing and leaves them in place.
    return read(std::min(requestedSize, count_), true);
}

std::vector<float> AudioBuffer::peekAvailable() const {
    std::lock_guard lock(mutex_);
    return copyOut(count_);
}

int64_t AudioBuffer::availableSamples() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void AudioBuffer::clear() {
    std::lock_guard lock(mutex_);
    writePosition_ = readPosition_ = count_ = 0;
    processedChunks_.clear();
}

float AudioBuffer::utilization() const {
    std::lock_guard lock(mutex_);
    return capacity_ == 0 ? 0.0f : static_cast<float>(count_) / static_cast<float>(capacity_);
}

}  // namespace vocalith
