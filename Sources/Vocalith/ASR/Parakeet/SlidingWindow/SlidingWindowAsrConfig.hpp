#pragma once

#include <cstdint>
#include <optional>

#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/Language.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

namespace vocalith {

// Window geometry and confirmation thresholds of the sliding-window recogniser. Each window is
// left context + chunk + right context of audio; the chunk is what advances from window to window.
struct SlidingWindowAsrConfig {
    static constexpr int64_t sampleRate = 16000;
    // The batch model's fixed input: 15 s.
    static constexpr int64_t maxWindowSamples = 240000;

    double chunkSeconds = 11.0;
    double hypothesisChunkSeconds = 2.0;  // carried for callers; the recogniser does not read it
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;
    std::optional<TdtConfig> tdtConfig;
    std::optional<Language> language;

    SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                           double rightContextSeconds, double minContextForConfirmation,
                           double confirmationThreshold, std::optional<TdtConfig> tdtConfig,
                           std::optional<Language> language);
    SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);

    static SlidingWindowAsrConfig defaults();
    static SlidingWindowAsrConfig streaming();
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(TdtConfig tdtConfig) const;
    SlidingWindowAsrConfig applying(std::optional<Language> language) const;

    // Seconds as whole 16 kHz samples, truncated toward zero (saturating, 0 for NaN).
    static int64_t samples(double seconds);
    int64_t chunkSamples() const { return samples(chunkSeconds); }
    int64_t leftContextSamples() const { return samples(leftContextSeconds); }
    int64_t rightContextSamples() const { return samples(rightContextSeconds); }
    int64_t windowSamples() const;

    // Throws SlidingWindowAsrError::invalidConfiguration when a window would exceed the model's input, and
    // for durations the window loop cannot work with: non-finite ones, a chunk under one sample, a
    // negative context.
    void validate() const;
    ASRConfig asrConfig() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace vocalith
