#pragma once

#include <cstdint>
#include <optional>

#include "Vocalith/ModelNames.hpp"

namespace vocalith {

// Streaming geometry and thresholds of the Sortformer diarizer. Lengths of chunks, FIFO and speaker cache
// count diarization frames (subsamplingFactor mel frames each). The member defaults are the configuration
// of the default model build; the constants are fixed by the models.
struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;
    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    std::int64_t spkcacheUpdatePeriod = 31;
    std::int64_t spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    static constexpr std::int64_t melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    static constexpr std::int64_t maxIndex = 99999;

    SortformerConfig() = default;
    // Normalises the chunk length (at least 1), the cache length (room for every speaker's silence slots
    // and one frame) and the update period (between the chunk length and FIFO plus chunk); the rest is
    // stored as given.
    SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                     ModelNames::Sortformer::ModelPrecision precision, std::int64_t chunkLen,
                     std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                     std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                     std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold, float scoresBoostLatest,
                     float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode);

    static SortformerConfig defaults() { return {}; }
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();
    static SortformerConfig efficientV2_1();

    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    std::int64_t chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
    std::int64_t coreFrames() const { return chunkLen * subsamplingFactor; }

    // Same chunk window, FIFO and cache: how a window is split and the thresholds do not matter.
    bool isCompatible(const SortformerConfig& other) const;

    bool operator==(const SortformerConfig&) const = default;
};

}  // namespace vocalith
