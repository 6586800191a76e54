#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillet {

// Notices a capture stream that was delivering and stopped: a frozen sound server or a suspended
// device keeps the connection open and sends nothing, so no server event ever says so. The server's
// thread stamps each block as it arrives (lock-free); the capture's own thread asks, and a stall lasts
// until a block arrives again.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A block arrived (the server's thread).
    void heard() { heardAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    // A new stream replaced the old one: watched from its first block on. A stall already noticed
    // lasts until that block.
    void rearm() { heardAt_.store(0, std::memory_order_relaxed); }

    // The capture's thread: whether the stream has delivered nothing for `after` since its last block.
    bool stalled(Clock::duration after);
    // While stalled: when the last block arrived, the end of what was captured.
    Clock::time_point since() const { return Clock::time_point(Clock::duration(stalledAfter_)); }

private:
    std::atomic<Clock::rep> heardAt_{0};  // 0: no block from the current stream yet
    Clock::rep stalledAfter_ = 0;          // the capture thread's: the last block before a stall, or 0
};

}  // namespace quillet
