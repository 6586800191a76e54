/*
 * Reads a track writer's meter sums as a root-mean-square level and resets them, all under the
 * writer's lock.
 */
#include "QuilletEngine/Meter.hpp"

#include <cmath>
#include <mutex>

namespace quillet::Meter {

float takeLevel(TrackWriter& writer) {
    std::lock_guard guard(writer.lock());
    const std::int64_t n = writer.meterCountLocked();
    // No samples since the last reset gives 0, not a division by zero; sums 0.5 over 2 samples
    // give 0.5.
    const float level = n >= 1 ? static_cast<float>(std::sqrt(writer.sumSquaresLocked() / static_cast<double>(n))) : 0.0f;
    writer.resetMeterLocked();
    return level;
}

}  // namespace quillet::Meter
