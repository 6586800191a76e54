#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quillet {

// Whether a capture stream is being captured: its sound server reachable, and the stream delivering. A
// frozen server or a suspended device keeps the connection open and sends nothing, so no server event
// ever says so: a stream that was delivering and then delivers nothing for `stalledAfter` is lost as a
// server that went away is, until a block arrives again. The server's thread stamps each block as it
// arrives (lock-free); the capture's own thread asks.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Some sources hand over two seconds at a time.
    static constexpr auto stalledAfter = std::chrono::seconds(4);

    struct Change {
        bool captured = true;
        Clock::time_point at;  // when it changed: for a stall, the last block, the end of what was captured
        bool stalled = false;  // lost because the stream stopped delivering, not because the server went away
    };

    // A block arrived (the server's thread).
    void heard() { heardAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    // A new stream replaced the old one: watched from its first block on. A stall already noticed
    // lasts until that block.
    void rearm() { heardAt_.store(0, std::memory_order_relaxed); }

    // A fresh start (no stream delivers, nor asks, meanwhile): captured, and watched from the first block.
    void reset() {
        rearm();
        stalledAfterBlock_ = 0;
        captured_ = true;
    }

    // The capture's thread, given whether the server is reachable and whether the stream is expected to
    // deliver now: the change since the last call, if any. Captured at the start.
    std::optional<Change> update(bool reachable, bool expectBlocks = true);

private:
    std::atomic<Clock::rep> heardAt_{0};  // 0: no block from the current stream yet
    // The capture thread's.
    Clock::rep stalledAfterBlock_ = 0;  // the last block before a stall, or 0
    bool captured_ = true;
};

}  // namespace quillet
