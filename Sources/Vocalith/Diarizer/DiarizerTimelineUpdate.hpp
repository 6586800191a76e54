#pragma once

#include <vector>

#include "Vocalith/Diarizer/DiarizerChunkResult.hpp"
#include "Vocalith/Diarizer/DiarizerSegment.hpp"

namespace vocalith {

// What one timeline step changed: the segments it finalized, the tentative view after it, and its input.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace vocalith
