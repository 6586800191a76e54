#pragma once

#include <ctime>

namespace quillet::test {

// Seconds of processor time this process has used. Bounds on running time are checked against it rather
// than the wall clock, so that other work on a busy machine cannot decide them.
inline double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds of processor time the calling thread has used: the measure for work done on the caller's own
// thread, which threads left running by earlier cases of the same program (pools, LibTorch's workers)
// cannot charge.
inline double threadProcessorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace quillet::test
