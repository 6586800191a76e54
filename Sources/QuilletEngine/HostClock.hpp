#pragma once

#include <chrono>
#include <cstdint>

namespace quillet {

// The monotonic clock on which a recording places its buffers: capture stamps each buffer with the
// host time of its first sample, and the session reads its start on the same clock.
namespace HostClock {

// Seconds per tick of `ticks()`.
double secondsPerTick();
std::uint64_t ticks();
// Now, in seconds.
double now();
// A time of the steady clock, which is the same monotonic clock, in seconds.
inline double seconds(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace HostClock

}  // namespace quillet
