#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// A fixed-capacity ring of mono samples: writers append, readers take chunks in arrival order.
// Thread-safe; every operation runs under the buffer's own lock.
class AudioBuffer {
public:
    explicit AudioBuffer(int64_t capacity);

    // Throws ASRError (processingFailed) and stores nothing when the samples do not fit.
    void append(const std::vector<float>& samples);
    // Takes exactly `size` samples, or nothing when fewer are waiting (or `size` is not positive).
    std::optional<std::vector<float>> getChunk(int64_t size);
    // As getChunk, but with `allowPartial` takes whatever is waiting, up to the requested size.
    std::optional<std::vector<float>> getChunkWithPartial(int64_t requestedSize, bool allowPartial);
    // Every waiting sample, left in place.
    std::vector<float> peekAvailable() const;
    int64_t availableSamples() const;
    void clear();
    // Waiting samples as a fraction of the capacity (0 for an empty ring).
    float utilization() const;

private:
    struct ChunkInfo {
        int64_t startSample;
        int64_t endSample;
        std::chrono::system_clock::time_point timestamp;
    };

    std::vector<float> copyOut(int64_t size) const;
    std::vector<float> read(int64_t size, bool consume);

    AppLogger logger_{"AudioBuffer"};
    mutable std::mutex mutex_;
    std::vector<float> buffer_;
    const int64_t capacity_;
    int64_t writePosition_ = 0;
    int64_t readPosition_ = 0;
    int64_t count_ = 0;
    int64_t consumed_ = 0;  // samples taken since creation, for the chunk records
    std::vector<ChunkInfo> processedChunks_;
};

}  // namespace vocalith
