#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::net {

// Cancels a running transfer from any thread. Cancelling before the transfer starts makes it end at once;
// cancelling after it ended does nothing.
class TransferHandle {
public:
    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    friend class Session;
    void bind(void* waker);  // null when the transfer ends

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    void* waker_ = nullptr;  // the running transfer's wake-up target in the backend
};

}  // namespace platform::net
