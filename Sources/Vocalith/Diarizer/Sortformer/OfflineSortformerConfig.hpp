#pragma once

#include <cstdint>

#include "Vocalith/ModelNames.hpp"

namespace vocalith {

// Geometry of the whole-file Sortformer model: fixed windows of output frames (80 ms each, eight 10 ms
// mel frames) and how many of them consecutive windows share. Only the precision and the overlap vary.
struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision;
    static constexpr std::int64_t windowOutputFrames = 384;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    std::int64_t overlapOutputFrames;

    OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision_, std::int64_t overlapOutputFrames_)
        : precision(precision_), overlapOutputFrames(overlapOutputFrames_) {}

    static OfflineSortformerConfig offlineV2_1() { return {ModelNames::Sortformer::ModelPrecision::fp16, 100}; }

    std::int64_t windowMelFrames() const { return windowOutputFrames * subsamplingFactor; }
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }

    bool operator==(const OfflineSortformerConfig&) const = default;
};

}  // namespace vocalith
