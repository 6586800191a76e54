#pragma once

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoChunk.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoVariant.hpp"

namespace vocalith {

// Which enhancement model to run, and where.
struct SerenvoConfig {
    SerenvoVariant variant = SerenvoVariant::v13;
    SerenvoChunk chunk = SerenvoChunk::batch256ms;
    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly;

    static SerenvoConfig defaults() { return {}; }
};

// Samples per model call of a chunk size: 256 (one hop) or 4096 (sixteen).
inline int64_t samplesPerCall(const SerenvoChunk& chunk) {
    return chunk == SerenvoChunk::realtime16ms ? 256 : 4096;
}
inline int64_t framesPerCall(const SerenvoChunk& chunk) { return samplesPerCall(chunk) / 256; }

}  // namespace vocalith
