/*
 * Reads CLOCK_MONOTONIC as whole nanoseconds, so each tick is 1e-9 seconds, and now() scales the
 * tick count to seconds.
 */
#include "QuilletEngine/HostClock.hpp"

#include <time.h>

namespace quillet::HostClock {

double secondsPerTick() { return 1e-9; }

std::uint64_t ticks() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

double now() { return static_cast<double>(ticks()) * secondsPerTick(); }

}  // namespace quillet::HostClock
