#include "QuilletEngine/StallWatch.hpp"

namespace quillet {

bool StallWatch::stalled(Clock::duration after) {
    const Clock::rep heard = heardAt_.load(std::memory_order_relaxed);
    if (stalledAfter_ != 0) {
        if (heard != 0 && heard != stalledAfter_) stalledAfter_ = 0;  // blocks again
    } else if (heard != 0 && Clock::now().time_since_epoch().count() - heard >= after.count()) {
        stalledAfter_ = heard;
    }
    return stalledAfter_ != 0;
}

}  // namespace quillet
