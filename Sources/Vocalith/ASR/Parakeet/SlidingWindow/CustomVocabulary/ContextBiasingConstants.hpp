#pragma once

#include <cstdint>

namespace vocalith {

// Tuning numbers of custom-vocabulary boosting.
struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    // A keyword token that matches any one or more frames.
    static constexpr int64_t wildcardTokenId = -1;
    // Blank token id of the auxiliary CTC model; the keyword spotter's default.
    static constexpr int64_t defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    // A caller's spotting threshold holds up to this many tokens and is relaxed per token beyond it.
    static constexpr int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
};

}  // namespace vocalith
