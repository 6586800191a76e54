#include <atomic>
#include <cmath>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"

namespace {

// Keeps the calling thread busy for `seconds` of its own processor time.
void spin(double seconds) {
    const auto own = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    };
    const double until = own() + seconds;
    volatile unsigned sink = 0;
    while (own() < until) {
        for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned>(i);
    }
}

}  // namespace

// A bound on the caller's thread time holds whatever the work costs once the work runs on a pool: the
// clock fails such a span rather than let the bound measure nothing, but not one that other threads
// merely ran beside.
TEST(ProcessorClock, ASpanWhoseWorkRanOnOtherThreadsFails) {
    const auto here = quillet::test::threadProcessorSeconds();
    spin(0.6);
    EXPECT_GE(quillet::test::threadProcessorSeconds() - here, 0.6);

    // Threads left running beside the work (an earlier case's pool) charge the process, not the span:
    // eight of them take about eight ninths of it on any number of cores.
    {
        std::atomic<bool> done{false};
        std::vector<std::thread> beside;
        for (int i = 0; i < 8; ++i)
            beside.emplace_back([&done] {
                while (!done.load(std::memory_order_relaxed)) spin(0.01);
            });
        const auto alongside = quillet::test::threadProcessorSeconds();
        spin(0.15);
        EXPECT_GE(quillet::test::threadProcessorSeconds() - alongside, 0.15);
        done = true;
        for (std::thread& thread : beside) thread.join();
    }

    vocalith::ThreadPool pool(1);
    const auto start = quillet::test::threadProcessorSeconds();
    std::promise<quillet::test::ThreadProcessorTime> elsewhere;
    pool.post([&elsewhere] { elsewhere.set_value(quillet::test::threadProcessorSeconds()); });
    const auto other = elsewhere.get_future().get();
    EXPECT_NONFATAL_FAILURE((void)(other - start), "read on two threads");

    if (std::isnan(start.asleep))
        GTEST_SKIP() << "no per-thread scheduler figures here: spans are not checked";
    const auto waited = quillet::test::threadProcessorSeconds();
    std::promise<void> done;
    pool.post([&done] {
        spin(0.6);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_NONFATAL_FAILURE((void)(quillet::test::threadProcessorSeconds() - waited), "ran on other threads");
}
