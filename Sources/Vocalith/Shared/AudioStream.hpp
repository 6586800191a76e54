#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/PcmBuffer.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public Error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    explicit AudioStreamError(Kind kind) : Error(text(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool operator==(const AudioStreamError& other) const { return kind_ == other.kind_; }

private:
    static std::string text(Kind kind);
    Kind kind_;
};

// Turns live audio arriving in pieces of any length into fixed-length, overlapping chunks, each with
// the stream time of its first sample. A bound callback receives chunks on the writing thread as soon
// as they are complete; otherwise they wait in the buffer to be polled. Thread-safe.
class AudioStream {
public:
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };
    // May throw; the error comes out of the write that delivered the chunk.
    using Callback = std::function<void(std::vector<float>, double)>;

    // Throws AudioStreamError.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt, double streamStartTime = 0.0,
                AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
                double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // `time`, when given, is the stream time at which these samples end: a gap before them is filled
    // with silence, an overlap overwrites the newest buffered samples.
    void write(std::span<const float> samples, std::optional<double> time = std::nullopt);
    // Converted to mono at the stream's rate first; conversion errors are thrown before anything is stored.
    void write(const platform::audio::PcmBuffer& buffer, std::optional<double> time = std::nullopt);

    void bind(Callback callback);
    template <class C>
    void bind(std::function<void(C, double)> callback) {
        bind(Callback([callback = std::move(callback)](std::vector<float> chunk, double start) {
            callback(C(chunk.begin(), chunk.end()), start);
        }));
    }
    // Each chunk is handed to `callback` on the shared thread pool; the writer does not wait, so
    // chunks may be processed concurrently and in any order. Errors of the callback are logged there.
    void bindAsync(std::function<void(std::vector<float>, double)> callback);
    void unbind();

    std::optional<Chunk> readChunkIfAvailable();
    template <class C, class Body>
    auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::declval<C>(), 0.0))> {
        auto taken = readChunkIfAvailable();
        if (!taken) return std::nullopt;
        return body(C(taken->chunk.begin(), taken->chunk.end()), taken->chunkStartTime);
    }

    bool hasNewChunk() const;
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    int64_t chunkSize() const { return chunkSize_; }
    int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }

private:
    // All below run under the exclusive lock.
    void append(const float* samples, int64_t count);
    void appendZeros(int64_t zeros, int64_t following);
    // Returns how many of the m incoming items to keep (the newest), after making room.
    int64_t makeRoom(int64_t m, int64_t limit, int64_t target);
    void forget(int64_t k);
    std::optional<Chunk> takeChunk();
    Callback currentCallback() const;

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const int64_t chunkSize_;
    const int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    mutable std::shared_mutex lock_;
    int64_t writeIndex_ = 0;
    Callback callback_;
    int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    AudioConverter converter_;
};

}  // namespace vocalith
