#pragma once

#include <cstdint>
#include <vector>

#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace vocalith {

// The offline recogniser's windows: a whole number of encoder frames just under 15 s, overlapping by 2 s.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    int64_t windowSamples() const;
    int64_t overlapSamples() const;
    // Window starts; a window that would hold only overlap is left out.
    std::vector<int64_t> chunkStarts(int64_t totalSamples) const;
};

}  // namespace vocalith
