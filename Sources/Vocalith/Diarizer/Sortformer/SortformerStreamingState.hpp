#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

namespace vocalith {

// The FIFO and speaker cache carried from chunk to chunk; flat frame-major arrays holding exactly their
// valid frames.
struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    // Absent until the cache is first compressed.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    explicit SortformerStreamingState(const SortformerConfig& config)
        : meanSilenceEmbedding(frames(config.preEncoderDims), 0.0f) {
        spkcache.reserve(frames(config.spkcacheLen + config.spkcacheUpdatePeriod) * frames(config.preEncoderDims));
        fifo.reserve(frames(config.fifoLen + config.chunkLen) * frames(config.preEncoderDims));
    }

    void cleanup() {
        spkcache.clear();
        fifo.clear();
        meanSilenceEmbedding.clear();
        spkcachePreds.reset();
        fifoPreds.reset();
        spkcacheLength = 0;
        fifoLength = 0;
        silenceFrameCount = 0;
    }

private:
    static std::size_t frames(std::int64_t count) { return static_cast<std::size_t>(std::max<std::int64_t>(count, 0)); }
};

}  // namespace vocalith
