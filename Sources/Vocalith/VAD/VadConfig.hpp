#pragma once

#include "Platform/ML/ComputeUnits.hpp"

namespace vocalith {

// Settings of the recurrent voice activity detector.
struct VadConfig {
    // A chunk whose probability is at least this counts as voice; also the speech threshold of the
    // segmentation and the streaming events when they configure no negative threshold.
    float defaultThreshold = 0.85f;
    bool debugMode = false;
    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaults() { return {}; }
};

}  // namespace vocalith
