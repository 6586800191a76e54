/*
 * Turns meter levels into speech intervals. update opens an interval 100 ms before the first loud
 * tick and closes it at the last loud tick once the hangover has passed. close ends an interval
 * still open.
 */
#include "QuilletEngine/SpeechTracker.hpp"

#include <algorithm>

namespace quillet {

std::optional<SpeechTracker::Interval> SpeechTracker::update(float level, std::int64_t atMs) {
    if (level >= threshold_) {
        // A first loud tick at 50 ms clamps the start to 0.
        if (!startMs_) startMs_ = std::max<std::int64_t>(atMs - 100, 0);
        lastSpeechMs_ = atMs;
        return std::nullopt;
    }
    if (startMs_ && atMs - lastSpeechMs_ > hangoverMs_) {
        const Interval interval{*startMs_, lastSpeechMs_};
        startMs_.reset();
        intervals_.push_back(interval);
        return interval;
    }
    return std::nullopt;
}

void SpeechTracker::close(std::int64_t atMs) {
    if (startMs_) intervals_.push_back({*startMs_, std::min(lastSpeechMs_ + hangoverMs_, atMs)});
    startMs_.reset();
}

}  // namespace quillet
