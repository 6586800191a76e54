#pragma once

#include <span>
#include <vector>

#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"

namespace vocalith {

// Checks that a clip is worth diarizing and that an embedding is usable. Stateless.
struct AudioValidation {
    // Non-empty, finite, and an L2 norm above 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;
    // Duration assumes 16 kHz; issues in the order short, no data, quiet.
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    static float calculateRMSEnergy(std::span<const float> samples);
};

}  // namespace vocalith
