#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// log(exp(a) + exp(b)) in single precision, exact when either side is minus infinity.
inline float logAddExp(float a, float b) {
    if (a == -std::numeric_limits<float>::infinity()) return b;
    if (b == -std::numeric_limits<float>::infinity()) return a;
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// One hypothesis of the CTC prefix beam search.
struct CtcBeam {
    std::vector<int64_t> prefix;
    float pBlank = -std::numeric_limits<float>::infinity();
    float pNonBlank = -std::numeric_limits<float>::infinity();
    float lmScore = 0;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int64_t> lastToken() const {
        if (prefix.empty()) return std::nullopt;
        return prefix.back();
    }
};

}  // namespace vocalith
