#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// A float buffer that releases fixed-size chunks with context on both sides: each released range is
// one chunk plus its left and right context, and consecutive ranges overlap by the context. Counts are in
// floats; `stride` floats make one step (one sample, or one feature frame of several bands).
class StreamingChunkQueue {
public:
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    std::int64_t stride() const { return stride_; }
    std::int64_t contextFloats() const { return contextFloats_; }
    std::int64_t chunkFloats() const { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const { return paddedChunkFloats_; }
    std::int64_t leftContextFloats() const { return leftContextFloats_; }
    std::int64_t head() const { return head_; }
    const std::vector<float>& buffer() const { return buffer_; }

    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer_.size()) - head_; }
    std::int64_t readyChunks() const;
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
    // Only a buffer holding no float at all; a fresh queue holds its left-context zeros.
    bool isEmpty() const { return buffer_.empty(); }

    void append(std::span<const float> values);
    void append(std::int64_t count, float value);
    // The next chunk with its context; valid until the queue changes.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk at once: n chunks and one context, released as one range.
    std::optional<std::span<const float>> popAllChunks();
    void reset();

private:
    // Read floats are dropped only when an append would otherwise grow the buffer.
    void makeRoom(std::size_t count);

    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

}  // namespace vocalith
