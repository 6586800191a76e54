#pragma once

#include <cstdint>
#include <optional>

#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace vocalith {

// Plans the streaming recogniser's windows: each one ends a chunk after the last and reaches back one
// encoder window for left context; the first waits for its look-ahead too. Indices count from the start of
// the stream.
struct UnifiedStreamingWindower {
    struct WindowPlan {
        int64_t startSample = 0;
        int64_t endSample = 0;
        int64_t startFrame = 0;
        // Look-ahead frames at the end of the window that a later window decodes.
        int64_t rightContextFrames = 0;
        bool operator==(const WindowPlan&) const = default;
    };

    UnifiedConfig config;
    // One past the last sample of the last planned window.
    int64_t consumedSamples = 0;
    // Encoder frames already decoded; the streaming recogniser advances it.
    int64_t decodedFrames = 0;
    bool finalFlushEmitted = false;

    explicit UnifiedStreamingWindower(UnifiedConfig config) : config(config) {}

    // The next window once enough audio is in; with `isFinal`, the rest of the audio, and a last window
    // without new audio when the stream ended exactly where a window did. Nothing after the final window.
    std::optional<WindowPlan> nextWindow(int64_t totalSamples, bool isFinal);
};

}  // namespace vocalith
