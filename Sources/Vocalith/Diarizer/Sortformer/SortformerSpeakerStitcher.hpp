#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// Lines a window's speaker slots up with the frames already merged: the model numbers its speakers
// afresh in every window, so speaker identity crosses windows only through their overlap.
struct SortformerSpeakerStitcher {
    // Element s is the merged slot of the window's speaker s: the permutation that maximises the summed
    // products of the two views over the overlap; the identity when there is nothing to compare.
    static std::vector<std::int64_t> alignment(const std::vector<float>& global, const std::vector<float>& window,
                                               std::int64_t frames, std::int64_t numSpeakers);
};

}  // namespace vocalith
