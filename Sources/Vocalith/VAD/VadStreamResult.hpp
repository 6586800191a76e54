#pragma once

#include <optional>

#include "Vocalith/VAD/VadStreamEvent.hpp"
#include "Vocalith/VAD/VadStreamState.hpp"

namespace vocalith {

struct VadStreamResult {
    VadStreamState state;  // pass with the next chunk
    std::optional<VadStreamEvent> event;
    float probability = 0.0f;
};

}  // namespace vocalith
