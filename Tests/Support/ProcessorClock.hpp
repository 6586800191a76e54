#pragma once

#include <ctime>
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

// A reading of the calling thread's processor time, with the process's beside it.
struct ThreadProcessorTime {
    double thread = 0;
    double process = 0;
    std::thread::id reader;
};

// The processor time of the calling thread: the measure for work done on the caller's own thread, which
// threads left running by earlier cases of the same program (pools, LibTorch's workers) cannot charge.
// The difference of two readings is the thread's seconds between them.
inline ThreadProcessorTime threadProcessorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return {static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9, processorSeconds(),
            std::this_thread::get_id()};
}

// Should the work move to other threads (a pool), this thread's clock would stand nearly still and a bound
// on it would hold whatever the work cost: a span in which the process ran half a second or more, over
// four fifths of it on other threads, fails the test instead.
inline double operator-(const ThreadProcessorTime& end, const ThreadProcessorTime& start) {
    const double own = end.thread - start.thread;
    const double all = end.process - start.process;
    if (end.reader != start.reader) {
        ADD_FAILURE() << "a thread's processor time read on two threads: the span measures nothing";
    } else if (all >= 0.5 && own < 0.2 * all) {
        ADD_FAILURE() << "the measured thread ran " << own << " s of the process's " << all
                      << " s: the work ran on other threads, so bound it by processorSeconds()";
    }
    return own;
}

}  // namespace quillet::test
