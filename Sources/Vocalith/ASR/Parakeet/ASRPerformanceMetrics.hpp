/*
 * Per-stage timings in seconds of one transcription, with real-time factor, peak memory and
 * optional GPU use. summary renders these as text, and the JSON converters leave out the GPU key
 * when it is absent.
 */
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vocalith {

// Timing breakdown of a transcription's stages.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    std::string summary() const;
    bool operator==(const ASRPerformanceMetrics&) const = default;
};

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics);

}  // namespace vocalith
