#pragma once

#include "Vocalith/VAD/VadState.hpp"

namespace vocalith {

// The verdict on one chunk and the state to pass with the next.
struct VadResult {
    float probability = 0.0f;
    bool isVoiceActive = false;
    double processingTime = 0.0;  // seconds of the whole chunk call
    VadState outputState;
};

}  // namespace vocalith
