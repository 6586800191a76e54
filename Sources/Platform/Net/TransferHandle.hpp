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
    void bind(void* multi);
    void unbind();

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    void* multi_ = nullptr;  // the transfer's event loop while it runs
};

}  // namespace platform::net
