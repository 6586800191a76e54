#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_FALSE(continuation.yield(1)) << "nothing is taken after the end";
}

TEST(AsyncStreamTest, ErrorComesAfterBufferedValuesAndOnlyOnce) {
    auto [stream, continuation] = AsyncStream<std::string>::makeStream();
    continuation.yield("a");
    continuation.yield("b");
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
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStreamTest, EndsWhenEveryProducerIsGone) {
    auto [stream, continuation] = AsyncStream<int>::makeStream();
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
        producers.emplace_back([p, c = continuation] {
            for (int i = 0; i < 500; ++i) c.yield({p, i});
        });
    }
    { auto drop = std::move(continuation); }
    std::vector<int> nextExpected(4, 0);
    finishesWithin(60s, [&] {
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
            std::this_thread::sleep_for(20ms);
            stop.request_stop();
        });
        EXPECT_THROW(stream.next(stop.get_token()), CancellationError);
        canceller.join();
    });
    continuation.yield(3);  // the stream itself is still usable
    EXPECT_EQ(stream.next(), 3);
}

}  // namespace
}  // namespace vocalith
