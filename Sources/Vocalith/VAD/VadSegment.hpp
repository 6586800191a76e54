#pragma once

#include <cstdint>

namespace vocalith {

// One stretch of speech, in seconds from the start of the signal.
struct VadSegment {
    double startTime = 0.0;
    double endTime = 0.0;

    double duration() const { return endTime - startTime; }
    int64_t startSample(int64_t sampleRate) const { return toSample(startTime, sampleRate); }
    int64_t endSample(int64_t sampleRate) const { return toSample(endTime, sampleRate); }
    int64_t sampleCount(int64_t sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }

    bool operator==(const VadSegment&) const = default;

    // Truncated toward zero; a time that is not finite or lies beyond the integer range saturates
    // instead of being cast (NaN counts as 0).
    static int64_t toSample(double seconds, int64_t sampleRate) {
        const double samples = seconds * static_cast<double>(sampleRate);
        if (!(samples == samples)) return 0;
        constexpr double limit = 9.2e18;
        if (samples >= limit) return static_cast<int64_t>(limit);
        if (samples <= -limit) return -static_cast<int64_t>(limit);
        return static_cast<int64_t>(samples);
    }
};

}  // namespace vocalith
