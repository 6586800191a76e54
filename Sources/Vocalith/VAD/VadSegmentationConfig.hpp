#pragma once

#include <cstdint>
#include <optional>

namespace vocalith {

// How speech probabilities become segments and streaming events.
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;     // seconds: shortest speech kept
    double minSilenceDuration = 0.75;    // seconds of silence that close a segment
    double maxSpeechDuration = 14.0;     // seconds before a segment is cut; infinity: no limit
    double speechPadding = 0.1;          // seconds added before and after each segment
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;  // seconds a silence must exceed to become a cut point
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    static VadSegmentationConfig defaults() { return {}; }

    // The checked initialiser: throws std::invalid_argument naming the first value out of range.
    static VadSegmentationConfig make(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                                      double speechPadding, float silenceThresholdForSplit,
                                      std::optional<float> negativeThreshold, float negativeThresholdOffset,
                                      double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech);
    // Throws std::invalid_argument when a value is out of range (NaN included); no segmentation runs then.
    void validate() const;

    // Seconds as whole 16 kHz samples, truncated; bounded far beyond any real signal so that sums of a few
    // of them cannot overflow, whatever a configuration holds.
    static int64_t samples(double seconds);

    float effectiveNegativeThreshold(float baseThreshold) const;
    // The speech threshold for a manager whose own threshold is `defaultThreshold`.
    float speechThreshold(float defaultThreshold) const;
};

}  // namespace vocalith
