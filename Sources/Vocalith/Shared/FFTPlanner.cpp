#include "Vocalith/Shared/FFTPlanner.hpp"

#include <fftw3.h>

#include <mutex>

namespace vocalith {

#if VOCALITH_FFTW_THREAD_SAFE_PLANNER

FFTPlanner::Guard::Guard() {
    // A function-local static: concurrent first callers wait until the lock is in place.
    static const bool threadSafe = [] {
        fftwf_make_planner_thread_safe();
        return true;
    }();
    (void)threadSafe;
}

FFTPlanner::Guard::~Guard() = default;

#else

namespace {

// Never destroyed: a transform held by an object with static storage destroys its plan at exit, possibly
// after this function's statics are gone.
std::mutex& plannerLock() {
    static auto* const lock = new std::mutex;
    return *lock;
}

}  // namespace

FFTPlanner::Guard::Guard() { plannerLock().lock(); }

FFTPlanner::Guard::~Guard() { plannerLock().unlock(); }

#endif

}  // namespace vocalith
