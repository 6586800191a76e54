#include "QuilletEngine/SignalCleanup.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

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

extern "C" void removeAndDie(int signal) {
    const int saved = errno;
    for (Slot& slot : table) {
        if (slot.state.load(std::memory_order_acquire) == readySlot) ::unlink(slot.path);
    }
    errno = saved;
    // SA_RESETHAND restored the default action; the signal is blocked until this handler returns,
    // then it ends the process.
    ::raise(signal);
}

}  // namespace

void SignalCleanup::install() {
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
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
        if (!table[i].state.compare_exchange_strong(expected, fillingSlot, std::memory_order_acquire)) continue;
        std::memcpy(table[i].path, text.c_str(), text.size() + 1);
        table[i].state.store(readySlot, std::memory_order_release);
        slot_ = i;
        return;
    }
}

void SignalCleanup::release() {
    if (slot_ < 0) return;
    table[slot_].state.store(freeSlot, std::memory_order_release);
    slot_ = -1;
}

}  // namespace quillet
