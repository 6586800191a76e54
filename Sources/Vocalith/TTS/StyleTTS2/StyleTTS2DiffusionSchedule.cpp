/*
 * Builds a Karras noise schedule: it interpolates evenly between sigmaMax^(1/rho) and
 * sigmaMin^(1/rho) and raises each point back to the power rho.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>

namespace vocalith {

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    std::vector<double> sigmas;
    if (numSteps < 0) numSteps = 0;
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    for (int i = 0; i < numSteps; ++i) {
        // With 5 steps, t runs 0, 0.25, 0.5, 0.75, 1, so the first sigma is sigmaMax and the fifth
        // is sigmaMin; a single step uses t = 0.
        const double t = numSteps > 1 ? static_cast<double>(i) / (numSteps - 1) : 0.0;
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace vocalith
