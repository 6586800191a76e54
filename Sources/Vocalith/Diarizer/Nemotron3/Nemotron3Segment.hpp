#pragma once

#include <cstdint>

namespace vocalith {

// One speaker turn in seconds from the start of the audio.
struct Nemotron3Segment {
    std::int64_t speakerIndex = 0;
    float startSeconds = 0;
    float endSeconds = 0;

    bool operator==(const Nemotron3Segment&) const = default;
};

}  // namespace vocalith
