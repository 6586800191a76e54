#pragma once

#include <cstdint>
#include <optional>

#include "Vocalith/VAD/VadState.hpp"

namespace vocalith {

// What a streaming caller carries from one chunk to the next.
struct VadStreamState {
    VadState modelState;
    bool triggered = false;
    // Inside speech: the processed-sample count at the end of the first chunk of the pending silence.
    std::optional<int64_t> tempEndSample;
    int64_t processedSamples = 0;
    // Inside speech: the first sample of that chunk, where the speech ended; kept beside the end so that
    // the end event stays right when chunk lengths vary.
    std::optional<int64_t> tempStartSample;

    static VadStreamState initial() { return {}; }
    bool operator==(const VadStreamState&) const = default;
};

}  // namespace vocalith
