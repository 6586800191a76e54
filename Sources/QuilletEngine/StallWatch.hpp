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
    // A watcher not asked for this long was held up itself (the process stopped or starved): the blocks
    // that waited for the server's thread meanwhile get `settleAfterHeldUp` to arrive before the silence
    // counts as a stall.
    static constexpr auto heldUpAfter = std::chrono::seconds(1);
    static constexpr auto settleAfterHeldUp = std::chrono::seconds(1);

    struct Change {
        bool captured = true;
        Clock::time_point at;  // when it changed: for a stall, the last block, the end of what was captured
        bool stalled = false;  // lost because the stream stopped delivering, not because the server went away
    };

    // A block arrived (the server's thread).
    void heard(Clock::time_point at = Clock::now()) {
        heardAt_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // A new stream replaced the old one: watched from its first block on. A stall already noticed lasts
    // until that block. The old stream's last stamp, or 0.
    Clock::rep rearm() { return heardAt_.exchange(0, std::memory_order_relaxed); }

    // Opens (`open` returns it) a stream that replaces the old one. Rearmed before, as its first blocks can
    // arrive before the open returns. Should the open fail, the old stream runs on and is watched again
    // from its last block, unless one came since: a frozen server, which may be why the open failed, is
    // still noticed.
    template <class Open>
    auto replacing(Open&& open) -> decltype(open()) {
        const Clock::rep last = rearm();
        try {
            return open();
        } catch (...) {
            Clock::rep none = 0;
            heardAt_.compare_exchange_strong(none, last, std::memory_order_relaxed);
            throw;
        }
    }

    // A fresh start (no stream delivers, nor asks, meanwhile): captured, and watched from the first block.
    void reset() {
        rearm();
        stalledAfterBlock_ = 0;
        askedAt_ = 0;
        awakeSince_ = 0;
        captured_ = true;
    }

    // The capture's thread at `at`, given whether the server is reachable and whether the stream is expected
    // to deliver now: the change since the last call, if any. Captured at the start.
    std::optional<Change> update(bool reachable, bool expectBlocks = true,
                                 Clock::time_point at = Clock::now());
    // What the last update said (the capture's thread).
    bool captured() const { return captured_; }

  private:
    std::atomic<Clock::rep> heardAt_{0};  // 0: no block from the current stream yet
    // The capture thread's.
    Clock::rep stalledAfterBlock_ = 0;  // the last block before a stall, or 0
    Clock::rep askedAt_ = 0;            // the last update, or 0
    Clock::rep awakeSince_ = 0;         // the first update after the watcher was held up, or 0
    bool captured_ = true;
};

}  // namespace quillet
