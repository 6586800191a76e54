#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// What one state update confirms (the chunk's core) and what the next chunk will revise (its look-ahead).
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = 0;

    StreamingUpdateResult(std::vector<float> confirmed_, std::vector<float> tentative_, std::int64_t numSpeakers_)
        : confirmed(std::move(confirmed_)), tentative(std::move(tentative_)), numSpeakers(numSpeakers_) {}

    std::int64_t confirmedFrameCount() const { return framesOf(confirmed); }
    std::int64_t tentativeFrameCount() const { return framesOf(tentative); }

private:
    std::int64_t framesOf(const std::vector<float>& values) const {
        return numSpeakers > 0 ? static_cast<std::int64_t>(values.size()) / numSpeakers : 0;
    }
};

}  // namespace vocalith
