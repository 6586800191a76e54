#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

namespace vocalith {

// The unified encoder's front end: log-mel frames of one zero-padded window, each mel bin normalised over
// the frames that hold real audio. Serves one caller at a time (the log-mel object keeps scratch buffers).
struct UnifiedMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    int64_t nMels = 0;
    int64_t hopLength = 0;
    int64_t windowSamples = 0;
    int64_t totalFrames = 0;

    // The front end the unified model was trained with, for windows of `windowSamples` samples.
    static UnifiedMelExtractor make(int64_t nMels, int64_t windowSamples);

    // `window` is zero-padded to `windowSamples`; its first `validCount` samples are audio. Gives "mel"
    // float32 [1, nMels, totalFrames] and "mel_length" int32 [1] holding the valid frame count.
    std::pair<platform::ml::MultiArray, platform::ml::MultiArray> features(std::span<const float> window,
                                                                           int64_t validCount) const;
};

}  // namespace vocalith
