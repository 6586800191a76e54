#pragma once

#include <utility>

namespace vocalith {

// FFTW's planner (making and destroying plans) is not thread-safe, and every component of the process
// that transforms shares it. Every planning call goes through plan(): the first one switches on FFTW's own
// planner lock where the linked FFTW has it; without it, one process-wide lock serialises the calls.
// Executing a plan needs no lock.
class FFTPlanner {
public:
    FFTPlanner() = delete;

    template <class F>
    static decltype(auto) plan(F&& planning) {
        const Guard guard;
        return std::forward<F>(planning)();
    }

private:
    class Guard {
    public:
        Guard();
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
    };
};

}  // namespace vocalith
