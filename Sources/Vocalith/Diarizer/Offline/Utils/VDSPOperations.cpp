/*
 * Two float helpers: scaling a vector to unit length, and a numerically stable log of a sum of
 * exponentials.
 */
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cmath>
#include <limits>

namespace vocalith {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& x) {
    if (x.empty()) return {};
    float sum = 0;
    for (float value : x) sum += value * value;
    const float norm = std::sqrt(sum);
    // The 1e-12 floor turns a zero vector into zeros instead of NaN, while a NaN norm fails the
    // comparison and yields NaN entries. For example, [3, 4] becomes [0.6, 0.8].
    const float divisor = norm <= 1e-12f ? 1e-12f : norm;  // NaN passes through
    const float factor = 1.0f / divisor;
    std::vector<float> result(x.size());
    for (size_t i = 0; i < x.size(); ++i) result[i] = x[i] * factor;
    return result;
}

float VDSPOperations::logSumExp(const std::vector<float>& x) {
    if (x.empty()) return -std::numeric_limits<float>::infinity();
    float maximum = x[0];
    bool sawNan = std::isnan(x[0]);
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i] > maximum) maximum = x[i];
        sawNan = sawNan || std::isnan(x[i]);
    }
    // Any NaN in the input makes the result NaN.
    if (sawNan) return std::numeric_limits<float>::quiet_NaN();
    // Shifting by the maximum keeps exp from overflowing: [1000, 1000] gives 1000 + ln 2 rather
    // than infinity.
    const float shift = -maximum;
    float sum = 0;
    for (float value : x) sum += std::exp(value + shift);
    return maximum + std::log(sum);
}

}  // namespace vocalith
