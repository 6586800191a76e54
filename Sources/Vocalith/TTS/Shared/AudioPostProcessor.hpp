#pragma once

#include <vector>

namespace vocalith {

// Single-pass filters that clean synthesized speech in place. Frequencies in Hz, gains in dB.
class AudioPostProcessor {
public:
    AudioPostProcessor() = delete;

    // Rumble removal at 80 Hz, then de-essing at 6 kHz when `deEssAmount` is below 0 (its value is the
    // cut in dB), then smoothing above 10 kHz when asked.
    static void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing);
    // A high-shelf biquad: a negative `reductionDb` cuts the band above `cutoffHz`, a positive one boosts it.
    static void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
    // First-order low-pass.
    static void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
    // First-order high-pass.
    static void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
};

}  // namespace vocalith
