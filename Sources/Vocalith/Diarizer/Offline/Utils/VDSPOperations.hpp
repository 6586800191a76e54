#pragma once

#include <vector>

namespace vocalith {

// Single-precision vector helpers of the diarizers.
struct VDSPOperations {
    // x / max(|x|, 1e-12); an empty input stays empty.
    static std::vector<float> l2Normalize(const std::vector<float>& x);
    // max + ln Σ exp(x − max); −∞ for an empty input.
    static float logSumExp(const std::vector<float>& x);
};

}  // namespace vocalith
