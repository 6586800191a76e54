#include "Vocalith/Diarizer/Offline/Extraction/SilenceAwareFbank.hpp"

#include <algorithm>

namespace vocalith::SilenceAwareFbank {

std::vector<bool> silentFrames(std::span<const float> audio, int64_t frameCount) {
    if (frameCount <= 0) return {};
    // Prefix counts of non-zero samples (NaN counts as non-zero) make each frame two lookups.
    std::vector<int64_t> nonZero(audio.size() + 1, 0);
    for (std::size_t k = 0; k < audio.size(); ++k) nonZero[k + 1] = nonZero[k] + (audio[k] != 0.0f ? 1 : 0);
    const auto total = static_cast<int64_t>(audio.size());
    std::vector<bool> silent(static_cast<std::size_t>(frameCount));
    for (int64_t f = 0; f < frameCount; ++f) {
        // Frames far past the end start at `total`; the product cannot overflow for any frame count a
        // model output can describe, but saturate anyway.
        const int64_t start = f > total / frameHop ? total : std::min(total, frameHop * f);
        const int64_t end = std::min(total, start + frameLength);
        silent[static_cast<std::size_t>(f)] = nonZero[static_cast<std::size_t>(end)] == nonZero[static_cast<std::size_t>(start)];
    }
    return silent;
}

}  // namespace vocalith::SilenceAwareFbank
