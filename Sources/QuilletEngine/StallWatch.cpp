/*
 * Decides on the capture thread whether the stream counts as captured, reading the block stamp
 * that the server's thread stores, and reports only changes.
 */
#include "QuilletEngine/StallWatch.hpp"

namespace quillet {

std::optional<StallWatch::Change> StallWatch::update(bool reachable, bool expectBlocks,
                                                     Clock::time_point at) {
    const Clock::rep now = at.time_since_epoch().count();
    // A gap of 1 s or more between updates marks a wake-up: asked at 8 s and then at 10 s, no
    // stall can count before 11 s.
    if (askedAt_ != 0 && now - askedAt_ >= Clock::duration(heldUpAfter).count()) awakeSince_ = now;
    askedAt_ = now;
    if (!expectBlocks) {
        // Nothing to deliver (an application that stopped playing) is no stall; its next stream is
        // watched from its first block.
        stalledAfterBlock_ = 0;
        rearm();
    }
    const Clock::rep heard = heardAt_.load(std::memory_order_relaxed);
    if (stalledAfterBlock_ != 0) {
        // A stamp other than the one the stall began after means a new block arrived.
        if (heard != 0 && heard != stalledAfterBlock_) stalledAfterBlock_ = 0;  // blocks again
    } else if (heard != 0 && now - heard >= Clock::duration(stalledAfter).count() &&
               now - awakeSince_ >= Clock::duration(settleAfterHeldUp).count()) {
        stalledAfterBlock_ = heard;
    }
    const bool captured = reachable && stalledAfterBlock_ == 0;
    if (captured == captured_) return std::nullopt;
    captured_ = captured;
    if (!captured && reachable)
        return Change{false, Clock::time_point(Clock::duration(stalledAfterBlock_)), true};
    return Change{captured, Clock::time_point(Clock::duration(now)), false};
}

}  // namespace quillet
