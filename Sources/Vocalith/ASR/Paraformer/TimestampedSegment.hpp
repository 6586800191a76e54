#pragma once

#include <string>

namespace vocalith {

// One token, or word pieces joined into one word, with its time in the audio.
struct TimestampedSegment {
    double startTime = 0;
    double endTime = 0;
    std::string text;
    bool operator==(const TimestampedSegment&) const = default;
};

}  // namespace vocalith
