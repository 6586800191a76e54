#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// Per-frame CTC log-probabilities: row t is frame t, entry v the log-probability of token id v.
struct CtcLogProbResult {
    std::vector<std::vector<float>> logProbs;
    double frameDuration = 0;  // seconds
    int64_t totalFrames = 0;
    int64_t audioSamplesUsed = 0;
};

}  // namespace vocalith
