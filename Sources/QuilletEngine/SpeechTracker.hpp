#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillet {

// Turns the meter levels of one track into speech intervals in milliseconds: a tick at or above the
// threshold is speech, and an interval ends once the track has been quiet for longer than the
// hangover. Touched only on the session's queue.
class SpeechTracker {
public:
    using Interval = std::array<std::int64_t, 2>;

    SpeechTracker(float threshold, std::int64_t hangoverMs) : threshold_(threshold), hangoverMs_(hangoverMs) {}

    // The interval this tick closed, if any.
    std::optional<Interval> update(float level, std::int64_t atMs);
    // Closes an interval still open at the end of the recording, extended by at most the hangover.
    void close(std::int64_t atMs);

    bool inSpeech() const { return startMs_.has_value(); }
    const std::vector<Interval>& intervals() const { return intervals_; }

private:
    float threshold_;
    std::int64_t hangoverMs_;
    std::optional<std::int64_t> startMs_;
    std::int64_t lastSpeechMs_ = 0;
    std::vector<Interval> intervals_;
};

}  // namespace quillet
