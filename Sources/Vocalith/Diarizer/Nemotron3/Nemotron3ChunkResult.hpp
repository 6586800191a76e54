#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// The 10 ms speaker probabilities of one chunk's valid frames, frame-major.
struct Nemotron3ChunkResult {
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
    std::int64_t numSpeakers = 0;
};

}  // namespace vocalith
