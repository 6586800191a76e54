#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QuilletEngine/HostClock.hpp"
#include "QuilletEngine/Resampler.hpp"
#include "QuilletEngine/TrackWriter.hpp"

namespace quillet {

// Turns one stream of capture buffers, each stamped with the host time of its first sample, into a
// 16 kHz mono track whose sample n lies n / 16000 s after the recording's start: missing audio becomes
// silence, audio overlapping what is written is cut, and small placement errors are absorbed by
// stretching the resampling ratio by at most 0.5 %. Pushed from one capture context only.
class ClockedTrack {
public:
    static constexpr double trackRate = 16000;
    // A host-time jump larger than this is a gap, placed exactly instead of absorbed.
    static constexpr double gapSeconds = 0.05;
    static constexpr double maxStretch = 0.005;
    // Input rates outside this range are not audio a capture device delivers.
    static constexpr double minRate = 1000;
    static constexpr double maxRate = 768000;
    // A buffer is stamped with the time of its first sample, which has passed when it arrives; one
    // stamped further ahead of the host clock than this is placed at the present instead, so that a
    // bad stamp cannot pad the track with more silence than the time that has really passed.
    static constexpr double aheadMargin = 0.5;

    // `now` reads the host clock on which buffers are stamped.
    ClockedTrack(TrackWriter& writer, double startedAt, std::function<double()> now = HostClock::now)
        : writer_(writer), startedAt_(startedAt), now_(std::move(now)) {}

    // Interleaved samples with their channel count, rate and host time of the first frame; returns the
    // 16 kHz mono samples written to the track for them.
    std::vector<float> push(std::span<const float> samples, int channels, double rate, double at);
    // Writes silence so that the track reaches host time `until`.
    void pad(double until);
    // Writes silence so that the track holds at least `samples` samples.
    void padToLength(std::int64_t samples);
    std::int64_t length();

    // The first buffer stamped in the future, described for the session to report; handed out once.
    std::optional<std::string> takeReport();

    double smoothedError() const { return smoothedError_; }
    const std::optional<double>& nextHostTime() const { return nextHostTime_; }
    const Resampler& resampler() const { return resampler_; }

private:
    // Caller holds the writer's lock.
    void padToLocked(std::int64_t target);

    TrackWriter& writer_;
    double startedAt_;
    std::function<double()> now_;
    // Guarded by the writer's lock.
    std::optional<std::string> report_;
    bool aheadSeen_ = false;
    Resampler resampler_;
    double smoothedError_ = 0;
    std::optional<double> nextHostTime_;
};

}  // namespace quillet
