#pragma once

#include <vector>

namespace vocalith {

class StyleTTS2DiffusionSchedule {
public:
    StyleTTS2DiffusionSchedule() = delete;
    // numSteps + 1 sigmas falling from sigmaMax to sigmaMin, then 0. A step count below 2 gives sigmaMax
    // alone for 1 and nothing but the final 0 for 0.
    static std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace vocalith
