/*
 * Holds the sliding-window recognizer's durations and thresholds, with presets, helpers that
 * return a changed copy, conversion of seconds to sample counts, and a validation step. Durations
 * are stored in seconds. samples() turns them into saturated integer counts, which windowSamples
 * sums and validate checks against maxWindowSamples. validate throws SlidingWindowAsrError with a
 * message that names the offending field. asrConfig passes the held TDT settings, or the defaults,
 * to the general ASR configuration.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// The smaller of the two, where a NaN operand yields the other one.
double minimumIgnoringNaN(double a, double b) {
    // Lets a NaN chunk duration fall back to the 1.0 s cap rather than propagate.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

}  // namespace

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig,
                                               std::optional<Language> language)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)),
      language(language) {}

// Takes the threshold first, an order that custom swaps from its own. The hypothesis chunk is half
// the chunk, capped at 1 s: 1.5 gives 0.75 and 11 gives 1.0. Both contexts are 2 s and the minimum
// confirmation context is 10 s.
SlidingWindowAsrConfig::SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration)
    : SlidingWindowAsrConfig(chunkDuration, minimumIgnoringNaN(chunkDuration * 0.5, 1.0), 2.0, 2.0, 10.0,
                             confirmationThreshold, std::nullopt, std::nullopt) {}

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaults() {
    // The values in order are: chunk 11 s, hypothesis 2 s, left and right context 2 s each,
    // minimum confirmation context 10 s, and threshold 0.85. The resulting 2 + 11 + 2 s window
    // matches the 15 s maximum named in validate's message.
    return {11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
    // Differs from defaults only in a 1 s hypothesis chunk and a 0.8 threshold.
    return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    return SlidingWindowAsrConfig(confirmationThreshold, chunkDuration);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(TdtConfig config) const {
    // Returns a changed copy and leaves the receiver as it was.
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = std::move(config);
    return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> newLanguage) const {
    SlidingWindowAsrConfig copy = *this;
    copy.language = newLanguage;
    return copy;
}

int64_t SlidingWindowAsrConfig::samples(double seconds) {
    // Truncates toward zero, so products of 1.9 and -1.9 give 1 and -1. Infinities saturate at
    // plus or minus 2^60, and NaN gives 0.
    const double product = std::trunc(seconds * static_cast<double>(sampleRate));
    if (std::isnan(product)) return 0;
    // 2^60 keeps the sum of three saturated counts inside int64 (2^62 would not: two of them wrap).
    constexpr double limit = 1152921504606846976.0;
    if (product >= limit) return static_cast<int64_t>(limit);
    if (product <= -limit) return -static_cast<int64_t>(limit);
    return static_cast<int64_t>(product);
}

int64_t SlidingWindowAsrConfig::windowSamples() const {
    return leftContextSamples() + chunkSamples() + rightContextSamples();
}

void SlidingWindowAsrConfig::validate() const {
    const auto requireFinite = [](const char* name, double seconds, bool positive) {
        // Rejects NaN, infinities and negative values. A positive field must also hold at least
        // one whole sample, so a chunk shorter than one sample period truncates to 0 and fails.
        if (!std::isfinite(seconds) || seconds < 0 || (positive && samples(seconds) < 1)) {
            throw SlidingWindowAsrError::invalidConfiguration(
                std::string(name) + " = " + StringUtils::shortest(seconds) + "s must be a finite " +
                (positive ? "duration of at least one sample (1/16000 s)" : "non-negative duration"));
        }
    };
    // Checks the chunk and the two contexts in turn, and the first failure throws. The window sum
    // is therefore built only from finite, non-negative durations.
    requireFinite("chunkSeconds", chunkSeconds, true);
    requireFinite("leftContextSeconds", leftContextSeconds, false);
    requireFinite("rightContextSeconds", rightContextSeconds, false);
    const int64_t window = windowSamples();
    if (window > maxWindowSamples) {
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
            StringUtils::shortest((leftContextSeconds + chunkSeconds) + rightContextSeconds) + "s (" +
            std::to_string(window) +
            " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    // Uses the TDT settings given to applying, or TdtConfig::defaults() when none were given; the
    // remaining arguments are fixed.
    return ASRConfig(sampleRate, tdtConfig.value_or(TdtConfig::defaults()), 1024, 4, true, 480000,
                     std::nullopt, false, true, 1.5);
}

}  // namespace vocalith
