#include "QuilletEngine/ClockedTrack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

namespace quillet {

void ClockedTrack::padToLocked(std::int64_t target) {
    static const std::vector<float> silence(16000, 0.0f);
    // In blocks, so that a long gap never needs one buffer of its own size.
    while (writer_.totalSamplesLocked() < target) {
        const auto n = std::min<std::int64_t>(target - writer_.totalSamplesLocked(), 16000);
        writer_.writeLocked(std::span(silence.data(), static_cast<std::size_t>(n)));
    }
}

std::vector<float> ClockedTrack::push(std::span<const float> samples, int channels, double rate, double at) {
    // A float output hands on whatever an application plays, NaN and infinities included: as samples
    // they would make the track's level no number and spread through the resampler. They are silence.
    std::vector<float> finite;
    if (!std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); })) {
        finite.assign(samples.begin(), samples.end());
        for (float& x : finite) x = std::isfinite(x) ? x : 0.0f;
        samples = finite;
    }
    const auto frames = static_cast<std::int64_t>(samples.size() / static_cast<std::size_t>(std::max(channels, 1)));
    if (frames <= 0 || !(rate > 0)) return {};
    // A time or rate that is not a number cannot be placed; such a buffer is dropped.
    if (!std::isfinite(at) || !(rate >= minRate && rate <= maxRate)) return {};
    const double present = now_();
    if (at > present + aheadMargin) {
        std::lock_guard guard(writer_.lock());
        if (!aheadSeen_) {
            aheadSeen_ = true;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", std::min(at - present, 1e12));
            report_ = "Track " + writer_.name() + ": a buffer was stamped " + seconds +
                      " s ahead of the clock and was placed at the present time";
        }
        at = present + aheadMargin;
    }

    std::int64_t written = 0;
    {
        std::lock_guard guard(writer_.lock());
        written = writer_.totalSamplesLocked();
    }
    const bool gap = !nextHostTime_ || at - *nextHostTime_ > gapSeconds;
    nextHostTime_ = at + static_cast<double>(frames) / rate;

    // Bounded so that rounding it to an integer stays defined for any stamp.
    double error = std::clamp((at - startedAt_) * trackRate - static_cast<double>(written), -1e12, 1e12);
    if ((error > 0 && gap) || error > trackRate) {
        const auto target = written + static_cast<std::int64_t>(std::llround(error));
        std::lock_guard guard(writer_.lock());
        padToLocked(target);
        smoothedError_ = 0;
        error = 0;
    }

    smoothedError_ += std::min(0.5 * static_cast<double>(frames) / rate, 1.0) * (error - smoothedError_);
    const double stretch = 1 + std::clamp(smoothedError_ / trackRate / 5, -maxStretch, maxStretch);
    std::vector<float> out = resampler_.process(samples, channels, rate, stretch);

    if ((error < 0 && gap) || error < -trackRate) {
        const double d = -std::round(error);
        const auto cut = d >= static_cast<double>(out.size()) ? out.size() : static_cast<std::size_t>(d);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cut));
        smoothedError_ = 0;
    }

    double sumSquares = 0;
    for (const float x : out) sumSquares += static_cast<double>(x * x);
    std::lock_guard guard(writer_.lock());
    writer_.writeLocked(out);
    writer_.addToMeterLocked(sumSquares, static_cast<std::int64_t>(out.size()));
    return out;
}

std::optional<std::string> ClockedTrack::takeReport() {
    std::lock_guard guard(writer_.lock());
    return std::exchange(report_, std::nullopt);
}

void ClockedTrack::padToLength(std::int64_t samples) {
    std::lock_guard guard(writer_.lock());
    padToLocked(samples);
}

std::int64_t ClockedTrack::length() {
    std::lock_guard guard(writer_.lock());
    return writer_.totalSamplesLocked();
}

void ClockedTrack::pad(double until) {
    if (!std::isfinite(until)) return;
    const double target = (until - startedAt_) * trackRate;
    if (!(target > 0)) return;
    std::lock_guard guard(writer_.lock());
    padToLocked(static_cast<std::int64_t>(std::min(target, 9.0e15)));
}

}  // namespace quillet
