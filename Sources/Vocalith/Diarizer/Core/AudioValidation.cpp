/*
 * Stateless checks on a clip taken as 16 kHz and on an embedding vector, with every sum of squares
 * accumulated in double.
 */
#include "Vocalith/Diarizer/Core/AudioValidation.hpp"

#include <cmath>

namespace vocalith {

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    double sumOfSquares = 0;
    for (const float value : embedding) {
        if (!std::isfinite(value)) return false;
        sumOfSquares += static_cast<double>(value) * value;
    }
    // The L2 norm must exceed 0.1; 256 values of 0.01 give sqrt(0.0256) = 0.16 and pass.
    return std::sqrt(sumOfSquares) > 0.1;
}

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    // Empty input also triggers the short issue above and the quiet issue below, because the RMS
    // of no samples is 0, so it gets all three.
    if (samples.empty()) result.issues.emplace_back("No audio data");
    if (calculateRMSEnergy(samples) < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) {
    // Returning 0 for empty input avoids dividing by a zero sample count.
    if (samples.empty()) return 0;
    double sumOfSquares = 0;
    for (const float value : samples) sumOfSquares += static_cast<double>(value) * value;
    return static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(samples.size())));
}

}  // namespace vocalith
