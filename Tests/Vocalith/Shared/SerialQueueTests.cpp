/*
 * Checks SerialQueue. Jobs run in submission order on one worker thread that is not the caller.
 * sync returns the job's value, rethrows its exception, and runs inline when called from the queue
 * itself. A throwing async job is logged to stderr and later jobs still run. Delayed jobs run in
 * deadline order. Destruction runs every queued job, including ones added during the drain, and
 * drops pending timers. A job may destroy its own queue. finishesWithin turns a deadlock into a
 * failure instead of a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ConcurrencyTestSupport.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace vocalith {
namespace {

using namespace std::chrono_literals;
using test::finishesWithin;

TEST(SerialQueueTest, RunsJobsInOrderOnOneThread) {
    SerialQueue queue("test.order");
    EXPECT_EQ(queue.label(), "test.order");
    std::vector<int> order;  // touched only on the queue
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // sync runs after all 200 earlier jobs, so reading order here sees every push without further
    // locking.
    const auto snapshot = queue.sync([&] { return order; });
    ASSERT_EQ(snapshot.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(snapshot[i], i);
    const auto ids = queue.sync([&] { return threads; });
    for (auto id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_NE(ids.front(), std::this_thread::get_id());
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueueTest, SyncReturnsRethrowsAndNestsWithoutDeadlock) {
    SerialQueue queue("test.sync");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("bad"); }), std::runtime_error);
    // The inner sync is called on the worker itself. It must run at once, because queueing it
    // would make the worker wait on its own job.
    finishesWithin(60s, [&] { EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 7; }) + 1; }), 8); });
}

TEST(SerialQueueTest, ThrowingJobIsLoggedAndTheQueueCarriesOn) {
    // Captures file descriptor 2 (stderr), where the failed job's message is logged.
    quillet::test::CaptureFd capture(2);
    SerialQueue queue("test.throw");
    queue.async([] { throw std::runtime_error("job broke"); });
    EXPECT_EQ(queue.sync([] { return 1; }), 1);
    EXPECT_NE(capture.finish().find("job broke"), std::string::npos);
}

TEST(SerialQueueTest, DelayedJobsRunByDeadline) {
    SerialQueue queue("test.after");
    std::vector<std::string> order;
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    // Submitted in the order 60 ms, 20 ms, then immediate, yet they run by deadline: "now",
    // "early", "late".
    queue.asyncAfter(60ms, [&] {
        order.push_back("late");
        done.set_value();
    });
    queue.asyncAfter(20ms, [&] { order.push_back("early"); });
    queue.async([&] { order.push_back("now"); });
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ(queue.sync([&] { return order; }), (std::vector<std::string>{"now", "early", "late"}));
}

TEST(SerialQueueTest, DestructionDrainsQueuedJobsAndDropsPendingTimers) {
    std::atomic<int> ran{0};
    std::atomic<bool> timerRan{false};
    finishesWithin(60s, [&] {
        SerialQueue queue("test.drain");
        // A one-hour timer: if the destructor waited for it, finishesWithin would fail.
        queue.asyncAfter(1h, [&] { timerRan = true; });
        for (int i = 0; i < 20; ++i) {
            queue.async([&, i] {
                std::this_thread::sleep_for(1ms);
                ++ran;
                // Job 19 is the last queued, so this job is added while the destructor drains, and
                // it still counts toward the 21.
                if (i == 19) queue.async([&] { ++ran; });  // queued while draining: still runs
            });
        }
    });
    EXPECT_EQ(ran.load(), 21);
    EXPECT_FALSE(timerRan);
}

// The worker sleeps until the first timer's deadline while the destructor drops the timers; it must not
// read that deadline from the dropped entry when it wakes. Only a memory checker sees the fault reliably.
TEST(SerialQueueTest, DestroyedWhileTheWorkerWaitsOnATimer) {
    // Twenty rounds raise the chance that destruction lands while the worker is waiting.
    for (int round = 0; round < 20; ++round) {
        finishesWithin(60s, [&] {
            SerialQueue queue("test.timer-wait");
            queue.asyncAfter(1h, [] {});
            // Once sync returns, the worker has handled the timer registration, and the sleep lets
            // it go back to waiting on that timer.
            queue.sync([] {});
            std::this_thread::sleep_for(2ms);  // the worker is back in its wait on the timer
        });
    }
}

TEST(SerialQueueTest, MayBeDestroyedFromItsOwnJob) {
    auto queue = std::make_unique<SerialQueue>("test.self");
    std::promise<void> gate, after;
    finishesWithin(60s, [&] {
        queue->async([&] {
            gate.get_future().wait();
            // The queue is destroyed from inside its own job. The job holds queue by reference,
            // and the next line had already queued its job before the gate opened.
            queue.reset();
        });
        // Already queued behind the destroying job, so it still runs.
        queue->async([&] { after.set_value(); });
        gate.set_value();
        after.get_future().wait();
    });
    EXPECT_EQ(queue, nullptr);
}

}  // namespace
}  // namespace vocalith
