/*
 * Derives the offline window length, overlap and window start positions from a UnifiedConfig, each
 * rounded down to whole encoder frames.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"

#include <algorithm>

namespace vocalith {

namespace {
// A non-positive frame size counts as 1, so the rounding never divides by zero.
int64_t frameSize(const UnifiedConfig& config) {
    return config.frameSamples > 0 ? config.frameSamples : 1;
}
}  // namespace

int64_t UnifiedBatchLayout::windowSamples() const {
    const int64_t frame = frameSize(config);
    // At 16000 Hz with 1280-sample frames, 240000 rounds down to 239360 and the overlap below
    // comes out at 32000.
    return config.sampleRate * 15 / frame * frame;
}

int64_t UnifiedBatchLayout::overlapSamples() const {
    const int64_t frame = frameSize(config);
    return std::min(windowSamples() / 2, 2 * config.sampleRate) / frame * frame;
}

std::vector<int64_t> UnifiedBatchLayout::chunkStarts(int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<int64_t> starts{0};
    const int64_t overlap = overlapSamples();
    const int64_t stride = windowSamples() - overlap;
    if (stride < 1) return starts;
    for (int64_t start = stride; start < totalSamples; start += stride) {
        // A start is kept only when audio reaches past its overlap: 300000 samples give starts 0
        // and 207360, while 230000 give only 0.
        if (start + overlap < totalSamples) starts.push_back(start);
    }
    return starts;
}

}  // namespace vocalith
