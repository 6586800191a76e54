#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

namespace vocalith {

// The decoding of one window. The token lists are parallel, and so are the suppressed lists.
struct TdtHypothesis {
    float score = 0;
    std::vector<int64_t> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<int64_t> timestamps;
    std::vector<int64_t> tokenDurations;
    std::vector<float> tokenConfidences;
    std::vector<int64_t> suppressedTokens;
    std::vector<int64_t> suppressedTimestamps;
    std::optional<int64_t> lastToken;
};

}  // namespace vocalith
