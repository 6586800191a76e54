#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "QuilletEngine/StallWatch.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// Asks every 100 ms from `from` to `to` (both included); the first change, if any.
std::optional<StallWatch::Change> stallWatchAsk(StallWatch& watch, StallWatch::Clock::time_point from,
                                                StallWatch::Clock::time_point to) {
    for (auto t = from; t <= to; t += 100ms) {
        if (auto change = watch.update(true, true, t)) return change;
    }
    return std::nullopt;
}

TEST(StallWatch, LostFromTheLastBlockAndBackWithTheNext) {
    const StallWatch::Clock::time_point t0{std::chrono::hours(1)};
    StallWatch watch;
    EXPECT_FALSE(stallWatchAsk(watch, t0, t0 + 10s)) << "a stream that never delivered is not watched";
    watch.heard(t0 + 10s);
    EXPECT_FALSE(stallWatchAsk(watch, t0 + 10s, t0 + 13900ms));
    const auto lost = watch.update(true, true, t0 + 14s);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->captured);
    EXPECT_TRUE(lost->stalled);
    EXPECT_EQ(lost->at, t0 + 10s);
    watch.heard(t0 + 20s);
    const auto back = watch.update(true, true, t0 + 20100ms);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->captured);
    EXPECT_EQ(back->at, t0 + 20100ms);
    // Nothing expected (an application that stopped playing) is no stall.
    for (auto t = t0 + 20100ms; t <= t0 + 30s; t += 100ms) EXPECT_FALSE(watch.update(true, false, t));
}

TEST(StallWatch, AWatcherThatWasHeldUpLetsTheWaitingBlocksArriveFirst) {
    // The whole process stopped for 6 s: on waking, the watcher may run before the server's thread
    // hands over what the server kept meanwhile.
    const StallWatch::Clock::time_point t0{std::chrono::hours(1)};
    StallWatch watch;
    watch.heard(t0);
    EXPECT_FALSE(watch.update(true, true, t0 + 100ms));
    EXPECT_FALSE(watch.update(true, true, t0 + 6s));
    EXPECT_FALSE(stallWatchAsk(watch, t0 + 6100ms, t0 + 6900ms));
    watch.heard(t0 + 6950ms);
    EXPECT_FALSE(stallWatchAsk(watch, t0 + 7s, t0 + 10s));
    // A server that is frozen too is a stall, a moment later, from its last block.
    watch.heard(t0 + 10s);
    EXPECT_FALSE(watch.update(true, true, t0 + 16s));
    const auto lost = stallWatchAsk(watch, t0 + 16100ms, t0 + 18s);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->captured);
    EXPECT_EQ(lost->at, t0 + 10s);
}

TEST(StallWatch, AStreamReplacedIsWatchedFromItsFirstBlockEvenOneBeforeTheOpenReturns) {
    const StallWatch::Clock::time_point t0{std::chrono::hours(1)};
    // The new stream's first block arrives while it opens; it then freezes.
    StallWatch opened;
    opened.heard(t0);
    EXPECT_EQ(opened.replacing([&] {
        opened.heard(t0 + 100ms);
        return 7;
    }),
              7);
    auto lost = stallWatchAsk(opened, t0 + 200ms, t0 + 5s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->at, t0 + 100ms);

    // The new stream did not open: the old one, which runs on and then freezes, is still watched...
    const auto failing = [](StallWatch& watch, std::optional<StallWatch::Clock::time_point> blockMeanwhile) {
        EXPECT_THROW(watch.replacing([&]() -> int {
            if (blockMeanwhile) watch.heard(*blockMeanwhile);
            throw std::runtime_error("no such source");
        }),
                     std::runtime_error);
    };
    StallWatch failed;
    failed.heard(t0);
    failing(failed, std::nullopt);
    lost = stallWatchAsk(failed, t0 + 100ms, t0 + 5s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->at, t0);

    // ...and a block it delivered meanwhile is not undone.
    StallWatch later;
    later.heard(t0);
    failing(later, t0 + 1s);
    EXPECT_FALSE(stallWatchAsk(later, t0 + 1100ms, t0 + 4900ms));
    lost = later.update(true, true, t0 + 5s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->at, t0 + 1s);
}

}  // namespace
}  // namespace quillet
