#pragma once

#include <vector>

namespace vocalith {

// The numeric rules of the LuxTts flow-matching sampler: duration, time schedule, frame-to-token map and
// the state update between solver steps.
class LuxTtsSolver {
  public:
    LuxTtsSolver() = delete;

    // Prompt frames plus the frames the text gets at the prompt's own rate. Callers pass positive counts
    // and speed; anything else gives the prompt frames alone.
    static int featuresLength(int promptFrames, int promptTokenCount, int textTokenCount, double speed);
    // The generated part of featuresLength (saturated at 1e15), or -1 for counts or speeds no caller passes.
    static long long generatedFrames(int promptFrames, int promptTokenCount, int textTokenCount,
                                     double speed);
    static std::vector<double> timeSteps(int numSteps, double tShift);
    // Throws LuxTtsError::degenerateDuration when there is less than one frame per token.
    static std::vector<int> tokensIndex(int tokensCount, int featuresLength);
    static std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v,
                                                 double tCur, double tNext, bool isLast);
};

}  // namespace vocalith
