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

void ClockedTrack::fillGapLocked(std::int64_t target, bool unkept) {
    const std::int64_t from = writer_.totalSamplesLocked();
    padToLocked(target);
    if (target <= from) return;
    if (!silences_.empty() && silences_.back().to == from && silences_.back().unkept == unkept)
        silences_.back().to = target;
    else
        silences_.push_back({from, target, unkept});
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
    auto frames = static_cast<std::int64_t>(samples.size() / static_cast<std::size_t>(std::max(channels, 1)));
    if (frames <= 0 || !(rate > 0)) return {};
    // A time or rate that is not a number cannot be placed; such a buffer is dropped.
    if (!std::isfinite(at) || !(rate >= minRate && rate <= maxRate)) return {};
    // A buffer has ended by the time it is handed over. One stamped later is placed to end now, so that a
    // bad stamp cannot pad the track with more silence than the time that has really passed.
    const double present = now_();
    if (at > present - static_cast<double>(frames) / rate) {
        std::lock_guard guard(writer_.lock());
        if (at > present && !aheadSeen_) {
            aheadSeen_ = true;
            char ahead[32];
            std::snprintf(ahead, sizeof ahead, "%.1f", std::min(at - present, 1e12));
            report_ = "Track " + writer_.name() + ": a buffer was stamped " + ahead +
                      " s ahead of the clock and was placed at the present time";
        }
        at = present - static_cast<double>(frames) / rate;
    }
    if (at < capturedFrom_) {
        const auto skip = static_cast<std::int64_t>(std::ceil((capturedFrom_ - at) * rate));
        if (skip >= frames) return {};
        samples =
            samples.subspan(static_cast<std::size_t>(skip) * static_cast<std::size_t>(std::max(channels, 1)));
        frames -= skip;
        at += static_cast<double>(skip) / rate;
    }
    const double seconds = static_cast<double>(frames) / rate;

    std::vector<float> placed;
    if (held_) {
        // What follows the held run without a gap of its own joins it.
        if (at - held_->end <= gapSeconds && held_->samples.size() < maxHeldSeconds * trackRate) {
            const auto out = resampler_.process(samples, channels, rate, 1);
            meter(out);
            held_->samples.insert(held_->samples.end(), out.begin(), out.end());
            held_->end = std::max(held_->end, at + seconds);
            nextHostTime_ = held_->end;
            // Audio that came sooner than its own length after the run reaches its start further back: more
            // of what the server kept. At the pace of the clock it is live, and once it has kept that pace
            // for a while, the run is placed.
            const double start = held_->end - static_cast<double>(held_->samples.size()) / trackRate;
            if (start < held_->start - backlogTolerance) {
                held_->start = start;
                held_->steadySince = held_->end;
                held_->backlog = held_->samples.size();
            }
            return held_->end - held_->steadySince >= steadySeconds ? placeHeld(present)
                                                                    : std::vector<float>{};
        }
        placed = placeHeld(present);
    }

    std::int64_t written = 0;
    {
        std::lock_guard guard(writer_.lock());
        written = writer_.totalSamplesLocked();
    }
    const bool gap = !nextHostTime_ || at - *nextHostTime_ > gapSeconds;
    nextHostTime_ = at + seconds;

    // Bounded so that rounding it to an integer stays defined for any stamp.
    double error = std::clamp((at - startedAt_) * trackRate - static_cast<double>(written), -1e12, 1e12);
    if (error > 0 && gap && firstHeard_) {
        // Audio after a gap is held until the stream shows where it reaches back to.
        smoothedError_ = 0;
        held_ = HeldRun{resampler_.process(samples, channels, rate, 1), at + seconds, at, at + seconds};
        meter(held_->samples);
        return placed;
    }
    if ((error > 0 && gap) || error > trackRate) {
        std::lock_guard guard(writer_.lock());
        fillGapLocked(written + static_cast<std::int64_t>(std::llround(error)));
        smoothedError_ = 0;
        error = 0;
    }

    smoothedError_ += std::min(0.5 * seconds, 1.0) * (error - smoothedError_);
    const double stretch = 1 + std::clamp(smoothedError_ / trackRate / 5, -maxStretch, maxStretch);
    std::vector<float> out = resampler_.process(samples, channels, rate, stretch);

    if ((error < 0 && gap) || error < -trackRate) {
        const double d = -std::round(error);
        const auto cut = d >= static_cast<double>(out.size()) ? out.size() : static_cast<std::size_t>(d);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cut));
        smoothedError_ = 0;
    }

    meter(out);
    std::lock_guard guard(writer_.lock());
    writeCapturedLocked(out, present);
    placed.insert(placed.end(), out.begin(), out.end());
    return placed;
}

void ClockedTrack::meter(const std::vector<float>& samples) {
    double sumSquares = 0;
    for (const float x : samples) sumSquares += static_cast<double>(x * x);
    std::lock_guard guard(writer_.lock());
    writer_.addToMeterLocked(sumSquares, static_cast<std::int64_t>(samples.size()));
}

std::vector<float> ClockedTrack::placeHeld(double present) {
    std::vector<float> run = std::move(held_->samples);
    const double end = held_->end;
    const auto backlog = static_cast<std::ptrdiff_t>(std::min(held_->backlog, run.size()));
    held_.reset();
    std::lock_guard guard(writer_.lock());
    const auto position = [&](double hostTime) {
        return static_cast<std::int64_t>(
            std::llround(std::clamp((hostTime - startedAt_) * trackRate, -9.0e15, 9.0e15)));
    };
    const std::int64_t written = writer_.totalSamplesLocked();
    const std::int64_t from = std::max(written, position(capturedFrom_));
    // A backlog goes on from where the stream left off, and what came live after it ends at its last
    // arrival; the time between them, when longer than a gap, is what the server could not keep. Not
    // across a loss, after which the stream is another, nor when the time since has no room for it (a
    // source that hands over ahead of time). The few blocks a new stream hands over at once as it starts
    // are no backlog: they end where the live audio begins.
    const std::int64_t liveFrom =
        position(end) - static_cast<std::int64_t>(run.size() - static_cast<std::size_t>(backlog));
    if (backlog >= minBacklogSeconds * trackRate && from == written && written + backlog <= liveFrom) {
        std::vector<float> live(run.begin() + backlog, run.end());
        run.resize(static_cast<std::size_t>(backlog));
        writeCapturedLocked(run, present);
        fillGapLocked(liveFrom, liveFrom - (written + backlog) > gapSeconds * trackRate);
        writeCapturedLocked(live, present);
        run.insert(run.end(), live.begin(), live.end());
        return run;
    }
    // Otherwise the run ends at its last arrival; what it holds reaches back from there, but not over what
    // is written nor into a loss.
    const std::int64_t start = position(end) - static_cast<std::int64_t>(run.size());
    if (start < from) {
        const auto cut = std::min(static_cast<std::size_t>(from - start), run.size());
        run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    fillGapLocked(std::max(start, from));
    writeCapturedLocked(run, present);
    return run;
}

void ClockedTrack::writeCapturedLocked(std::vector<float>& out, double present) {
    // Nothing captured lies past the present: pieces stamped on top of one another as they came must not
    // carry the track ahead of the clock.
    const auto now = std::llround(std::clamp((present - startedAt_) * trackRate, 0.0, 9.0e15));
    const std::int64_t room = std::max<std::int64_t>(now - writer_.totalSamplesLocked(), 0);
    if (static_cast<std::int64_t>(out.size()) > room) out.resize(static_cast<std::size_t>(room));
    writer_.writeLocked(out);
    if (!firstHeard_ && !out.empty())
        firstHeard_ = writer_.totalSamplesLocked() - static_cast<std::int64_t>(out.size());
}

std::vector<ClockedTrack::Span> ClockedTrack::silences() {
    std::lock_guard guard(writer_.lock());
    return silences_;
}

std::optional<std::int64_t> ClockedTrack::firstHeard() {
    std::lock_guard guard(writer_.lock());
    return firstHeard_;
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
    if (held_) placeHeld(now_());
    if (!std::isfinite(until)) return;
    const double target = (until - startedAt_) * trackRate;
    if (!(target > 0)) return;
    std::lock_guard guard(writer_.lock());
    fillGapLocked(static_cast<std::int64_t>(std::min(target, 9.0e15)));
}

}  // namespace quillet
