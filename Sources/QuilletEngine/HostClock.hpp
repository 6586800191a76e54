#pragma once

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

}  // namespace HostClock

}  // namespace quillet
