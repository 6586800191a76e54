#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"

namespace vocalith {

// The FIFO and speaker cache carried between chunks: fixed-size frame-major buffers, valid rows first.
struct Nemotron3StreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::vector<float> spkcachePreds;
    bool spkcacheCompressed = false;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::vector<float> fifoPreds;

    explicit Nemotron3StreamingState(const Nemotron3Config& config)
        : spkcache(frames(config.spkcacheLen) * config.preEncoderDims, 0.0f),
          spkcachePreds(frames(config.spkcacheLen) * config.numSpeakers, 0.0f),
          fifo(frames(config.fifoLen) * config.preEncoderDims, 0.0f),
          fifoPreds(frames(config.fifoLen) * config.numSpeakers, 0.0f) {}

private:
    // The lengths are settable; a negative one holds no frames rather than wrapping to a huge size.
    static std::size_t frames(std::int64_t length) { return static_cast<std::size_t>(std::max<std::int64_t>(length, 0)); }
};

}  // namespace vocalith
