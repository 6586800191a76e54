/*
 * Numeric helpers of the sampler. They derive a frame budget from the prompt's frames-per-token
 * rate, build a warped time schedule, map frames to tokens, and move the state between schedule
 * points with an anchored Euler step.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsSolver.hpp"

#include <algorithm>
#include <cmath>

#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"

namespace vocalith {

long long LuxTtsSolver::generatedFrames(int promptFrames, int promptTokenCount, int textTokenCount,
                                        double speed) {
    // For example, 200 prompt frames over 50 prompt tokens with 100 text tokens at speed 1 gives
    // ceil(200 / 50 * 100 / 1) = 400, and speed 2 gives 200. A negative text count gives a
    // negative value, which the clamp turns into 0.
    if (promptTokenCount <= 0 || !(speed > 0)) return -1;
    const double generated =
        std::ceil(static_cast<double>(promptFrames) / promptTokenCount * textTokenCount / speed);
    // Saturated far beyond any frame limit, so that the cast stays defined.
    if (std::isnan(generated)) return -1;
    return static_cast<long long>(std::clamp(generated, 0.0, 1e15));
}

int LuxTtsSolver::featuresLength(int promptFrames, int promptTokenCount, int textTokenCount, double speed) {
    const long long generated = generatedFrames(promptFrames, promptTokenCount, textTokenCount, speed);
    if (generated < 0) return promptFrames;
    return static_cast<int>(std::min<long long>(promptFrames + generated, INT32_MAX));
}

std::vector<double> LuxTtsSolver::timeSteps(int numSteps, double tShift) {
    if (numSteps < 1) return {0.0};
    std::vector<double> steps;
    steps.reserve(static_cast<size_t>(numSteps) + 1);
    for (int j = 0; j <= numSteps; ++j) {
        const double u = static_cast<double>(j) / numSteps;
        // u runs from 0 to 1 in equal steps, and both ends map to 0 and 1. With tShift 0.5, the
        // midpoint u = 0.5 maps to 0.25 / 0.75 = 0.333.
        steps.push_back(tShift * u / ((tShift - 1) * u + 1));
    }
    return steps;
}

std::vector<int> LuxTtsSolver::tokensIndex(int tokensCount, int featuresLength) {
    const int framesPerToken = tokensCount > 0 ? featuresLength / tokensCount : 0;
    if (framesPerToken < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<int> index(static_cast<size_t>(featuresLength));
    const int owned = tokensCount * framesPerToken;
    // For example, 10 frames over 3 tokens gives 3 frames per token. Frames 0 to 8 map to tokens
    // 0, 0, 0, 1, 1, 1, 2, 2, 2, and leftover frame 9 maps to index 3, the slot after the last
    // token.
    for (int f = 0; f < featuresLength; ++f) index[f] = f < owned ? f / framesPerToken : tokensCount;
    return index;
}

std::vector<double> LuxTtsSolver::anchorEulerUpdate(const std::vector<double>& x,
                                                    const std::vector<double>& v, double tCur, double tNext,
                                                    bool isLast) {
    const size_t count = std::min(x.size(), v.size());
    std::vector<double> next(count);
    for (size_t i = 0; i < count; ++i) {
        // x1 is the endpoint at t = 1 predicted from the velocity, and x - tCur * v is the
        // matching start at t = 0. Every step but the last puts the state on the line between them
        // at tNext.
        const double x1 = x[i] + (1 - tCur) * v[i];
        next[i] = isLast ? x1 : (1 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
    return next;
}

}  // namespace vocalith
