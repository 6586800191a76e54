/*
 * Exercises TaskGroup on top of ThreadPool. The tests cover the per-group concurrency bound,
 * rethrowing the first task error from wait() while stopping siblings, cancellation from a parent
 * stop token or from cancel(), nested groups sharing a single pool thread, and destructor
 * behaviour with unwaited errors and during exception unwinding. A forked child checks that a pool
 * whose threads cannot all start reports a std::system_error. cancellableSleep is checked on its
 * own. Tests that could hang are wrapped in finishesWithin with a 60 s limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "ConcurrencyTestSupport.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/TaskGroup.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"

namespace vocalith {
namespace {

using namespace std::chrono_literals;
using test::finishesWithin;

// Counts how many tasks run at once and remembers the peak.
struct ConcurrencyMeter {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    // The compare-exchange loop raises peak only when this entry is higher. On failure
    // compare_exchange_weak reloads seen, so the loop retries against the newest peak and stops
    // once another thread has stored a value at least as high.
    void enter() {
        const int current = ++now;
        int seen = peak.load();
        while (current > seen && !peak.compare_exchange_weak(seen, current)) {
        }
    }
    void leave() { --now; }
};

TEST(TaskGroupTest, RunsEveryTaskWithinTheBound) {
    ThreadPool pool(4);
    // Every bound stays below the pool's four threads, so the group's limit, not the pool, caps
    // concurrency.
    for (std::size_t bound : {1u, 2u, 3u}) {
        ConcurrencyMeter meter;
        std::vector<int> results(12, 0);
        TaskGroup group(bound, {}, pool);
        for (int i = 0; i < 12; ++i) {
            group.run([&, i] {
                meter.enter();
                // The 5 ms sleep makes the 12 tasks overlap, so the measured peak actually reaches
                // the bound.
                std::this_thread::sleep_for(5ms);
                results[i] = i * i;
                meter.leave();
            });
        }
        group.wait();
        for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], i * i);
        // The peak must equal the bound exactly: never above it, and with enough overlap to reach
        // it.
        EXPECT_EQ(meter.peak.load(), static_cast<int>(bound)) << "bound " << bound;
    }
}

TEST(TaskGroupTest, FirstErrorPropagatesAndStopsTheRest) {
    ThreadPool pool(2);
    std::atomic<int> startedAfterFailure{0};
    std::atomic<bool> sawStop{false};
    TaskGroup group(2, {}, pool);
    // This task takes a std::stop_token, so run() accepts callables both with and without one.
    group.run([&](std::stop_token stop) {
        // Runs until the failing sibling cancels the group.
        for (int i = 0; i < 60000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
        sawStop = stop.stop_requested();
    });
    group.run([] {
        std::this_thread::sleep_for(5ms);
        throw std::runtime_error("first");
    });
    // With bound 2 and a two-thread pool, these ten tasks queue behind the two running ones. The
    // test expects none of them to start once the failure has cancelled the group.
    for (int i = 0; i < 10; ++i) {
        group.run([&] {
            ++startedAfterFailure;
            throw std::runtime_error("later");
        });
    }
    try {
        group.wait();
        FAIL() << "wait() should rethrow";
    } catch (const std::runtime_error& e) {
        // Only the first error is rethrown; the "later" ones must never have run.
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_TRUE(sawStop);
    EXPECT_TRUE(group.isCancelled());
    EXPECT_EQ(startedAfterFailure.load(), 0);
}

TEST(TaskGroupTest, ParentStopCancelsSleepingTasks) {
    std::stop_source parent;
    finishesWithin(60s, [&] {
        TaskGroup group(4, parent.get_token());
        for (int i = 0; i < 3; ++i) {
            group.run([](std::stop_token stop) { cancellableSleep(60s, stop); });
        }
        // The thread is joined at once. The stop therefore arrives about 20 ms in, while all three
        // tasks are in their 60 s sleep.
        std::thread([&] {
            std::this_thread::sleep_for(20ms);
            parent.request_stop();
        }).join();
        // Stopping through the parent token surfaces as a CancellationError from wait().
        EXPECT_THROW(group.wait(), CancellationError);
    });
}

TEST(TaskGroupTest, WorkLeftOutByCancellationIsReported) {
    ThreadPool pool(1);
    TaskGroup group(1, {}, pool);
    std::atomic<int> ran{0};
    group.run([&] { ++ran; });
    group.wait();  // everything ran: no error
    // Cancelling after a clean wait() makes later run() calls drop their work. The next wait()
    // reports that with a CancellationError, and ran stays 1.
    group.cancel();
    group.run([&] { ++ran; });
    EXPECT_THROW(group.wait(), CancellationError);
    EXPECT_EQ(ran.load(), 1);
}

// Each outer task blocks in inner.wait() while it occupies the pool's only thread. The test
// finishes only if those inner waits can still make progress. The sum is 3 outer tasks × (1+2+3+4)
// = 30.
TEST(TaskGroupTest, NestedGroupsOnASingleThreadDoNotDeadlock) {
    ThreadPool pool(1);
    std::atomic<int> sum{0};
    finishesWithin(60s, [&] {
        TaskGroup outer(2, {}, pool);
        for (int i = 0; i < 3; ++i) {
            outer.run([&] {
                TaskGroup inner(2, {}, pool);
                for (int j = 1; j <= 4; ++j) inner.run([&, j] { sum += j; });
                inner.wait();
            });
        }
        outer.wait();
    });
    EXPECT_EQ(sum.load(), 3 * 10);
}

TEST(TaskGroupTest, DestructorWaitsAndCancelsWhenUnwinding) {
    std::atomic<bool> finished{false};
    {
        TaskGroup group;
        group.run([&] {
            std::this_thread::sleep_for(20ms);
            finished = true;
        });
        // This exception is never collected by wait(). The destructor must neither throw it nor
        // return early.
        group.run([] { throw std::runtime_error("never waited for"); });
    }  // must neither throw nor return before the first task is done
    EXPECT_TRUE(finished);

    // A second scope leaves through an exception. The destructor must cancel the 60 s sleep
    // instead of waiting it out, or finishesWithin fails.
    finishesWithin(60s, [] {
        try {
            TaskGroup group;
            group.run([](std::stop_token stop) { cancellableSleep(60s, stop); });
            throw std::logic_error("leaving the scope");
        } catch (const std::logic_error&) {
        }
    });
}

// A pool that cannot start all its threads fails with an error; it ended the process before.
TEST(ThreadPoolTest, APoolWhoseThreadsCannotAllStartFailsWithAnError) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    // The address-space limit is set in a forked child, so it never constrains the test process
    // itself.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first field of /proc/self/statm is the process's total size in pages.
        std::ifstream("/proc/self/statm") >> pages;
        // Room for a few threads' stacks of 8 MB, not for 64 of them.
        const auto room = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + (64 << 20));
        const rlimit limit{room, room};
        // Exit codes tell the parent what happened: 2 if the limit could not be set, 0 if the pool
        // threw std::system_error, 1 if all 64 threads started.
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        try {
            ThreadPool pool(64);
        } catch (const std::system_error&) {
            // _exit ends the child without running atexit handlers or static destructors.
            _exit(0);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A signal instead of an exit code means the child crashed rather than reporting the failure.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: all 64 threads started; 2: no limit could be set";
}

TEST(CancellableSleepTest, SleepsOrStops) {
    std::stop_source source;
    const auto start = std::chrono::steady_clock::now();
    // With a live token the sleep lasts its full 10 ms.
    cancellableSleep(10ms, source.get_token());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    source.request_stop();
    // A stopped token throws even for a zero-length sleep, so the stop is checked before any
    // waiting.
    EXPECT_THROW(cancellableSleep(0ms, source.get_token()), CancellationError);
}

}  // namespace
}  // namespace vocalith
