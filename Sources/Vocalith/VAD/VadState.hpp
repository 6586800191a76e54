#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// The recurrent state carried from one chunk to the next; it lives with the caller, not the manager.
struct VadState {
    static constexpr int64_t contextLength = 64;
    static constexpr int64_t stateLength = 128;

    std::vector<float> hiddenState = std::vector<float>(stateLength, 0.0f);
    std::vector<float> cellState = std::vector<float>(stateLength, 0.0f);
    // The last samples of the previous (fitted) chunk, which precede the next chunk in the model input.
    std::vector<float> context = std::vector<float>(contextLength, 0.0f);

    static VadState initial() { return {}; }
    bool operator==(const VadState&) const = default;
};

}  // namespace vocalith
