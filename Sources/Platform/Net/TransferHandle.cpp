#include "Platform/Net/TransferHandle.hpp"

#include "Platform/Net/NetBackend.hpp"

namespace platform::net {

void TransferHandle::cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    // Wakes the transfer's wait so a silent connection is dropped at once, not at the next timeout. A
    // bound transfer means the backend is loaded.
    if (waker_ != nullptr) netBackend().wake(waker_);
}

void TransferHandle::bind(void* waker) {
    std::lock_guard lock(mutex_);
    waker_ = waker;
}

}  // namespace platform::net
