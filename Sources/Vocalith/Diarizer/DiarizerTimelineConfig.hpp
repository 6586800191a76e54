#pragma once

#include <cstdint>
#include <optional>

namespace vocalith {

// Which value a segment reports as its activity; thresholds always apply to the probabilities.
enum class DiarizerActivityType { sigmoids, logits };

using DiarizerActivityFunction = float (*)(float);
// sigmoids: the probability itself; logits: ln(p / (1 - p)) of the probability clamped into
// [0.000001, 0.999999].
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type);

// Seconds to frames: float division, rounded to the nearest integer with halves away from zero. A value
// that cannot be converted (non-finite quotient, a non-positive frame duration) gives 0 rather than an
// undefined cast; one beyond the integer range saturates.
std::int64_t secondsToFrames(float seconds, float frameDurationSeconds);

struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;
    std::int64_t minFramesOff = 0;
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;

    // The frame form; absent slot count and frame duration become 1 and 0.08 s.
    static DiarizerTimelineConfig fromFrames(std::optional<std::int64_t> numSpeakers,
                                             std::optional<float> frameDurationSeconds, float onsetThreshold,
                                             float offsetThreshold, std::int64_t onsetPadFrames,
                                             std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                                             std::int64_t minFramesOff, DiarizerActivityType activityType,
                                             std::optional<std::int64_t> maxStoredFrames, bool storeSegments);
    // The seconds form: the four durations are converted with the frame duration in force.
    static DiarizerTimelineConfig fromSeconds(std::optional<std::int64_t> numSpeakers,
                                              std::optional<float> frameDurationSeconds, float onsetThreshold,
                                              float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                              float minDurationOn, float minDurationOff,
                                              DiarizerActivityType activityType,
                                              std::optional<std::int64_t> maxStoredFrames, bool storeSegments);
    static DiarizerTimelineConfig defaults(std::int64_t numSpeakers, float frameDurationSeconds);
    static const DiarizerTimelineConfig& sortformerDefault();

    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = secondsToFrames(seconds, frameDurationSeconds); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = secondsToFrames(seconds, frameDurationSeconds); }
    void setMinDurationOn(float seconds) { minFramesOn = secondsToFrames(seconds, frameDurationSeconds); }
    void setMinDurationOff(float seconds) { minFramesOff = secondsToFrames(seconds, frameDurationSeconds); }

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

}  // namespace vocalith
