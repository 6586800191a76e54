/*
 * Builds timeline configurations and converts between seconds and frames. fromSeconds first builds
 * the frame form with zero pads and durations, then converts each duration with the frame duration
 * already resolved, so an absent frame duration converts at 0.08 s. defaults fixes thresholds of
 * 0.5, no padding, probability activity, unbounded storage and stored segments, and the preset
 * reuses it for four slots.
 */
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"

#include <cmath>
#include <limits>

namespace vocalith {
namespace {

float sigmoidActivity(float p) { return p; }

// Clamping keeps the logarithm finite: p of 1 would divide by zero and p of 0 would take log 0; p
// of 0.5 gives 0, and p of 1 becomes 0.999999, about 13.8. A NaN fails both tests and stays NaN.
float logitActivity(float p) {
    if (p > 0.999999f) p = 0.999999f;
    if (p <= 0.000001f) p = 0.000001f;
    return std::log(p / (1.0f - p));
}

}  // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
    // Every type other than logits gets the identity.
    return type == DiarizerActivityType::logits ? &logitActivity : &sigmoidActivity;
}

std::int64_t secondsToFrames(float seconds, float frameDurationSeconds) {
    // Written as a negated comparison so that a NaN frame duration also gives 0.
    if (!(frameDurationSeconds > 0)) return 0;
    // For example, 0.3 s at 0.08 s per frame is 3.75, which rounds to 4 frames; -0.3 s gives -4.
    const float quotient = std::round(seconds / frameDurationSeconds);
    if (!std::isfinite(quotient)) return 0;
    constexpr float limit = 9.2e18f;  // just inside the range of a 64-bit integer
    // Saturating before the cast matters because converting an out-of-range float to an integer is
    // undefined behaviour.
    if (quotient >= limit) return std::numeric_limits<std::int64_t>::max();
    if (quotient <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(quotient);
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromFrames(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, std::int64_t onsetPadFrames, std::int64_t offsetPadFrames, std::int64_t minFramesOn,
    std::int64_t minFramesOff, DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
    bool storeSegments) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers.value_or(1);
    config.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = onsetThreshold;
    config.offsetThreshold = offsetThreshold;
    config.onsetPadFrames = onsetPadFrames;
    config.offsetPadFrames = offsetPadFrames;
    config.minFramesOn = minFramesOn;
    config.minFramesOff = minFramesOff;
    config.activityType = activityType;
    config.maxStoredFrames = maxStoredFrames;
    config.storeSegments = storeSegments;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
    // The zero frame counts are placeholders, overwritten by the conversions below.
    DiarizerTimelineConfig config =
        fromFrames(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0, 0, activityType,
                   maxStoredFrames, storeSegments);
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaults(std::int64_t numSpeakers, float frameDurationSeconds) {
    return fromFrames(numSpeakers, frameDurationSeconds, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids,
                      std::nullopt, true);
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    // A function-local static is built once, on first call, and C++ makes that initialisation
    // thread-safe.
    static const DiarizerTimelineConfig preset = defaults(4, 0.08f);
    return preset;
}

}  // namespace vocalith
