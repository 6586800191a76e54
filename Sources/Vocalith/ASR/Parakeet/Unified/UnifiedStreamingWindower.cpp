/*
 * Turns the count of samples received so far into the next window to encode. Windows end
 * chunkSamples apart, and the first also waits for rightSamples of look-ahead. Each window reaches
 * back up to windowSamples from its end, rounded up to a frame boundary. consumedSamples and
 * finalFlushEmitted carry over between calls.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace vocalith {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(int64_t totalSamples,
                                                                                         bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    int64_t target = consumedSamples + config.chunkSamples();
    if (consumedSamples == 0) target += config.rightSamples();

    int64_t end = 0;
    if (totalSamples >= target) {
        end = target;
    } else if (isFinal &&
               (consumedSamples < totalSamples || (consumedSamples == totalSamples && totalSamples >= 1))) {
        end = totalSamples;
    } else {
        return std::nullopt;
    }
    const bool final = isFinal && end >= totalSamples;
    if (final) finalFlushEmitted = true;

    const int64_t frame = config.frameSamples > 0 ? config.frameSamples : 1;
    const int64_t earliest = std::max<int64_t>(0, end - config.windowSamples());
    // With frameSamples 160, end 1000 and windowSamples 700: earliest 300, start 320, startFrame
    // 2.
    const int64_t start = (earliest + frame - 1) / frame * frame;
    consumedSamples = end;
    // The final window keeps no look-ahead, because no later window will decode those frames.
    return WindowPlan{start, end, start / frame, final ? 0 : config.rightFrames};
}

}  // namespace vocalith
