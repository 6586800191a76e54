/*
 * Defaults to variant v13, the 256 ms block and CPU-only compute; defaults() returns exactly these
 * initialisers.
 */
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

}  // namespace vocalith
