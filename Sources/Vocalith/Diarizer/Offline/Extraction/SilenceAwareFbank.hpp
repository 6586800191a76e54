#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

// Which filter-bank frames (every 160 samples, 400 long) lie wholly in exact digital silence, so that a
// zero-padded window's features can be centred on the frames that carry signal.
namespace SilenceAwareFbank {

inline constexpr int64_t frameHop = 160;
inline constexpr int64_t frameLength = 400;

// One flag per frame: true when every sample of the frame is exactly zero (or the frame lies past the end).
std::vector<bool> silentFrames(std::span<const float> audio, int64_t frameCount);

}  // namespace SilenceAwareFbank

}  // namespace vocalith
