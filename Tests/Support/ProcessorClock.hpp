#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace quillet::test {

// Seconds of processor time this process has used. Bounds on running time are checked against it rather
// than the wall clock, so that other work on a busy machine cannot decide them.
inline double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A reading of the calling thread's processor time, with the process's beside it and what the thread had
// spent off the processor by then.
struct ThreadProcessorTime {
    double thread = 0;
    double process = 0;
    // Wall-clock seconds less those the thread ran or stood ready to run: the time it slept. NaN where the
    // scheduler's per-thread figures cannot be read.
    double asleep = std::numeric_limits<double>::quiet_NaN();
    std::thread::id reader;
};

// The processor time of the calling thread: the measure for work done on the caller's own thread, which
// threads left running by earlier cases of the same program (pools, LibTorch's workers) cannot charge.
// The difference of two readings is the thread's seconds between them.
inline ThreadProcessorTime threadProcessorSeconds() {
    ThreadProcessorTime reading;
    reading.reader = std::this_thread::get_id();
    const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch());
    if (FILE* stats = std::fopen("/proc/thread-self/schedstat", "r")) {
        unsigned long long ran = 0, queued = 0;
        if (std::fscanf(stats, "%llu %llu", &ran, &queued) == 2)
            reading.asleep = wall.count() - static_cast<double>(ran + queued) * 1e-9;
        std::fclose(stats);
    }
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    reading.thread = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    reading.process = processorSeconds();
    return reading;
}

// Should the work move to other threads (a pool), this thread's clock would stand nearly still and a bound
// on it would hold whatever the work cost: a span in which the process ran half a second or more, over
// four fifths of it on other threads, while the measured thread slept longer than it ran (it waited for
// them), fails the test instead. Other threads merely running beside the work do not: the thread did not
// wait for them. A thread that waits on something else while other threads run (a lock, a slow read) can
// still fail it, and without the scheduler's figures it is not checked at all.
inline double operator-(const ThreadProcessorTime& end, const ThreadProcessorTime& start) {
    const double own = end.thread - start.thread;
    const double all = end.process - start.process;
    const double asleep = end.asleep - start.asleep;
    if (end.reader != start.reader) {
        ADD_FAILURE() << "a thread's processor time read on two threads: the span measures nothing";
    } else if (all >= 0.5 && own < 0.2 * all && asleep >= 0.1 && asleep > own) {
        ADD_FAILURE() << "the measured thread ran " << own << " s of the process's " << all << " s and slept "
                      << asleep << " s: the work ran on other threads, so bound it by processorSeconds()";
    }
    return own;
}

}  // namespace quillet::test
