#pragma once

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
        : spkcache(static_cast<std::size_t>(config.spkcacheLen * config.preEncoderDims), 0.0f),
          spkcachePreds(static_cast<std::size_t>(config.spkcacheLen * config.numSpeakers), 0.0f),
          fifo(static_cast<std::size_t>(config.fifoLen * config.preEncoderDims), 0.0f),
          fifoPreds(static_cast<std::size_t>(config.fifoLen * config.numSpeakers), 0.0f) {}
};

}  // namespace vocalith
