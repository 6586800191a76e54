#include "QuilletEngine/SignalCleanup.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace quillet {

namespace {

enum SlotState : int { freeSlot, fillingSlot, readySlot };

struct Slot {
    std::atomic<int> state{freeSlot};
    char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler may only touch lock-free atomics");

// A handful of outputs are written at once at most; the table is static so the handler needs nothing else.
Slot table[16];

// Set by the handler before it reads a path. A slot that another thread frees meanwhile is then never
// filled again, so no path is rewritten while the handler reads it. That needs one order of this flag
// and the slot states: every access here is sequentially consistent.
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch lock-free atomics");

extern "C" void removeAndDie(int signal) {
    const int saved = errno;
    ending.store(true);
    for (Slot& slot : table) {
        if (slot.state.load() == readySlot) ::unlink(slot.path);
    }
    errno = saved;
    // SA_RESETHAND restored the default action; the signal is blocked until this handler returns,
    // then it ends the process.
    ::raise(signal);
}

}  // namespace

// Every signal whose default action ends the process and that comes from outside (a user, a timer,
// a resource limit), so that its end takes the temporaries along. Faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS) and SIGABRT are left alone: after one of them the table itself may be
// damaged, and unlinking what a damaged table names could remove anything.
std::vector<int> SignalCleanup::endingSignals() {
    std::vector<int> signals{SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR,  SIGSTKFLT};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
    return signals;
}

void SignalCleanup::install() {
    for (const int signal : endingSignals()) {
        // Only where nothing else was arranged: an ignored signal (as under nohup) stays ignored, and a
        // handler someone else installed stays theirs.
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = removeAndDie;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

SignalCleanup::SignalCleanup(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= sizeof(Slot::path)) return;
    for (int i = 0; i < static_cast<int>(std::size(table)); ++i) {
        int expected = freeSlot;
        if (!table[i].state.compare_exchange_strong(expected, fillingSlot)) continue;
        // The process is being ended; the slot stays out of the handler's sight.
        if (ending.load()) return;
        std::memcpy(table[i].path, text.c_str(), text.size() + 1);
        table[i].state.store(readySlot);
        slot_ = i;
        return;
    }
}

void SignalCleanup::release() {
    if (slot_ < 0) return;
    table[slot_].state.store(freeSlot);
    slot_ = -1;
}

}  // namespace quillet
