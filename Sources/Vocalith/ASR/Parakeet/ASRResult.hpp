/*
 * Holds one transcription's text and timings, plus optional token timings, performance metrics and
 * the terms a CTC rescoring pass detected and applied. Defaulted equality compares every field,
 * and to_json and from_json give the result a JSON form.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Vocalith/ASR/Parakeet/ASRPerformanceMetrics.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"

namespace vocalith {

// The result of one transcription.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;
    double processingTime = 0;
    // An absent list and an empty list are different values, and defaulted equality tells them
    // apart.
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Real-time factor in single precision, unguarded: a zero processing time gives infinity.
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

void to_json(nlohmann::json& json, const ASRResult& result);
void from_json(const nlohmann::json& json, ASRResult& result);

}  // namespace vocalith
