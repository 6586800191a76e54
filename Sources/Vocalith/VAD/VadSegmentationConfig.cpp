/*
 * Checks segmentation settings and turns them into the sample counts and thresholds used by
 * segmentation and streaming. make builds a configuration and rejects it through validate before
 * returning it. samples converts seconds at 16 kHz into a bounded count. The two threshold methods
 * are paired: when negativeThreshold is set, it is the silence threshold, and the speech threshold
 * sits the offset above it.
 */
#include "Vocalith/VAD/VadSegmentationConfig.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Vocalith/VAD/VadSegment.hpp"

namespace vocalith {

VadSegmentationConfig VadSegmentationConfig::make(double minSpeechDuration, double minSilenceDuration,
                                                  double maxSpeechDuration, double speechPadding,
                                                  float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                                  float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                                  bool useMaxPossibleSilenceAtMaxSpeech) {
    // Aggregate initialisation follows the field order, so the parameter order must match the
    // struct's declaration order.
    VadSegmentationConfig config{minSpeechDuration,        minSilenceDuration,      maxSpeechDuration,
                                 speechPadding,            silenceThresholdForSplit, negativeThreshold,
                                 negativeThresholdOffset,  minSilenceAtMaxSpeech,   useMaxPossibleSilenceAtMaxSpeech};
    config.validate();
    return config;
}

void VadSegmentationConfig::validate() const {
    // Written as negated comparisons so that NaN fails every check.
    const auto require = [](bool ok, const char* what) {
        if (!ok) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + what);
    };
    require(minSpeechDuration >= 0, "minSpeechDuration must be >= 0");
    require(minSilenceDuration >= 0, "minSilenceDuration must be >= 0");
    // Strictly positive; infinity passes, which means no limit.
    require(maxSpeechDuration > 0, "maxSpeechDuration must be > 0");
    require(speechPadding >= 0, "speechPadding must be >= 0");
    require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1, "silenceThresholdForSplit must be in 0...1");
    require(negativeThresholdOffset >= 0, "negativeThresholdOffset must be >= 0");
    require(minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech must be >= 0");
    // An absent negativeThreshold passes; the thresholds are then derived from the offset.
    require(!negativeThreshold || (*negativeThreshold >= 0 && *negativeThreshold <= 1),
            "negativeThreshold must be in 0...1");
}

int64_t VadSegmentationConfig::samples(double seconds) {
    constexpr int64_t limit = int64_t{1} << 50;
    // Truncates at 16 kHz: 0.098 s gives 1568 samples and 0.75 s gives 12000. Negative input
    // clamps to 0, NaN gives 0 and infinity gives 2^50.
    return std::clamp<int64_t>(VadSegment::toSample(seconds, 16000), 0, limit);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    // Base 0.5 with offset 0.15 gives 0.35; base 0.1 gives 0.01, not -0.05.
    return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

float VadSegmentationConfig::speechThreshold(float defaultThreshold) const {
    if (!negativeThreshold) return defaultThreshold;
    // Negative 0.4 with offset 0.15 gives 0.55; negative 0.95 is capped at 1.0.
    return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
}

}  // namespace vocalith
