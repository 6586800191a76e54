/*
 * Checks AsyncStream, whose makeStream returns a consuming stream paired with a continuation that
 * producers copy and write through. The stream ends when finish is called or when every copy of
 * the continuation is gone. For producers, it ends when the consumer is destroyed. A stop token
 * can cancel a consumer's wait, and on a bounded stream a producer's yield waits for room until it
 * is stopped or the consumer leaves. finishesWithin puts a time limit on each blocking part, so a
 * hang fails the test instead of stalling it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ConcurrencyTestSupport.hpp"
#include "Vocalith/Shared/AsyncStream.hpp"

namespace vocalith {
namespace {

using namespace std::chrono_literals;
using test::finishesWithin;

TEST(AsyncStreamTest, DeliversInOrderThenEnds) {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    // The thread gets its own copy of the continuation, so the main thread's copy stays alive and
    // only finish ends the stream.
    std::thread producer([continuation = continuation] {
        for (int i = 0; i < 1000; ++i) continuation.yield(i);
        continuation.finish();
    });
    std::vector<int> received;
    finishesWithin(60s, [&] {
        for (int value : stream) received.push_back(value);
    });
    producer.join();
    ASSERT_EQ(received.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(received[i], i);
    // Once the stream has ended, next keeps returning nullopt.
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_FALSE(continuation.yield(1)) << "nothing is taken after the end";
}

TEST(AsyncStreamTest, ErrorComesAfterBufferedValuesAndOnlyOnce) {
    auto [stream, continuation] = AsyncStream<std::string>::makeStream();
    continuation.yield("a");
    continuation.yield("b");
    // The error is queued behind the buffered values: the consumer receives "a" and "b" first, and
    // only then does iteration rethrow.
    continuation.finish(std::make_exception_ptr(std::runtime_error("broken")));
    continuation.finish();  // ignored: already ended
    std::vector<std::string> received;
    try {
        for (const std::string& value : stream) received.push_back(value);
        FAIL() << "the error should reach the consumer";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broken");
    }
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
    // The error is delivered once; after it, the stream simply reports its end.
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStreamTest, EndsWhenEveryProducerIsGone) {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    // The only continuation is moved into the thread, so when the thread's lambda is destroyed no
    // producer is left and the stream finishes by itself.
    std::thread([c = std::move(continuation)] { c.yield(7); }).join();
    finishesWithin(60s, [&] {
        EXPECT_EQ(stream.next(), 7);
        EXPECT_EQ(stream.next(), std::nullopt);
    });
}

TEST(AsyncStreamTest, ManyProducersKeepTheirOwnOrder) {
    auto [stream, continuation] = AsyncStream<std::pair<int, int>>::makeStream();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each of the four producers holds its own copy and yields 500 pairs of its index and a
        // counter.
        producers.emplace_back([p, c = continuation] {
            for (int i = 0; i < 500; ++i) c.yield({p, i});
        });
    }
    { auto drop = std::move(continuation); }
    std::vector<int> nextExpected(4, 0);
    finishesWithin(60s, [&] {
        // Values from different producers may interleave, but each producer's counters must arrive
        // as 0, 1, 2 and so on. nextExpected[p] tracks the next counter due from producer p.
        for (auto [p, i] : stream) EXPECT_EQ(i, nextExpected[p]++);
    });
    for (auto& t : producers) t.join();
    EXPECT_EQ(nextExpected, (std::vector<int>{500, 500, 500, 500}));
}

TEST(AsyncStreamTest, TerminationHandlerRunsOnceForEitherEnd) {
    {
        auto [stream, continuation] = AsyncStream<int>::makeStream();
        std::atomic<int> calls{0};
        continuation.setOnTermination([&] { ++calls; });
        // The second finish is ignored, so the handler still runs only once.
        continuation.finish();
        continuation.finish();
        EXPECT_EQ(calls.load(), 1);
    }
    {
        auto made = AsyncStream<int>::makeStream();
        auto continuation = made.second;
        std::atomic<int> calls{0};
        continuation.setOnTermination([&] { ++calls; });
        { auto consumer = std::move(made.first); }  // the reader goes away
        EXPECT_EQ(calls.load(), 1);
        EXPECT_FALSE(continuation.yield(1));
        EXPECT_TRUE(continuation.isFinished());
        int late = 0;
        continuation.setOnTermination([&] { ++late; });  // already over: runs at once
        EXPECT_EQ(late, 1);
    }
}

TEST(AsyncStreamTest, WaitingConsumerCanBeCancelled) {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    std::stop_source stop;
    finishesWithin(60s, [&] {
        std::thread canceller([&] {
            // The delay lets next start waiting on the empty stream before the stop arrives, so it
            // is a blocked wait that gets cancelled.
            std::this_thread::sleep_for(20ms);
            stop.request_stop();
        });
        // Cancellation throws CancellationError instead of returning nullopt, and it does not end
        // the stream.
        EXPECT_THROW(stream.next(stop.get_token()), CancellationError);
        canceller.join();
    });
    continuation.yield(3);  // the stream itself is still usable
    EXPECT_EQ(stream.next(), 3);
}

TEST(AsyncStreamTest, BoundedStreamHoldsItsProducerBackForASlowConsumer) {
    constexpr std::size_t capacity = 3;
    constexpr int count = 40;
    auto [stream, continuation] = AsyncStream<int>::makeStream(capacity);
    std::atomic<int> produced{0};
    std::thread producer([&, continuation = continuation] {
        for (int i = 0; i < count; ++i) {
            // A refused yield means the stream has ended, so the producer stops without calling
            // finish.
            if (!continuation.yield(i)) return;
            ++produced;
        }
        continuation.finish();
    });
    // Each value is taken slowly; right after a take, at most `capacity` more can have been accepted.
    int consumed = 0;
    int mostAhead = 0;
    for (int value : stream) {
        EXPECT_EQ(value, consumed);
        ++consumed;
        mostAhead = std::max(mostAhead, produced.load() - consumed);
        // The pause keeps the consumer slower than the producer, so the producer actually runs
        // into the capacity limit.
        std::this_thread::sleep_for(1ms);
    }
    producer.join();
    EXPECT_EQ(consumed, count);
    EXPECT_LE(mostAhead, static_cast<int>(capacity));
}

TEST(AsyncStreamTest, ProducerWaitingForRoomIsFreedByStopOrByTheConsumerLeaving) {
    auto [full, fullContinuation] = AsyncStream<int>::makeStream(1);
    // With capacity 1 and no consumer, the first yield is accepted and fills the buffer.
    ASSERT_TRUE(fullContinuation.yield(1));
    std::stop_source stop;
    finishesWithin(60s, [&] {
        std::thread stopper([&] { stop.request_stop(); });
        // The buffer is full, so this yield waits. The stop request frees it, and it returns
        // false.
        EXPECT_FALSE(fullContinuation.yield(2, stop.get_token()));
        stopper.join();
    });
    EXPECT_EQ(full.next(), 1);  // the refused value was never queued
    // Taking value 1 made room again, so this yield is accepted without waiting.
    EXPECT_TRUE(fullContinuation.yield(3));

    // The consumer is held in an optional so another thread can destroy it while the producer is
    // blocked.
    std::optional<AsyncStream<int>> left;
    auto made = AsyncStream<int>::makeStream(1);
    left.emplace(std::move(made.first));
    ASSERT_TRUE(made.second.yield(1));
    finishesWithin(60s, [&] {
        std::thread leaver([&] { left.reset(); });
        // Waits on the full buffer until the leaver destroys the consumer, then returns false.
        EXPECT_FALSE(made.second.yield(2));
        leaver.join();
    });
}

}  // namespace
}  // namespace vocalith
