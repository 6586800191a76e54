#include "Platform/Net/TransferHandle.hpp"

#include <curl/curl.h>

namespace platform::net {

void TransferHandle::cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    // Wakes the transfer's poll so a silent connection is dropped at once, not at the next timeout.
    if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void TransferHandle::bind(void* multi) {
    std::lock_guard lock(mutex_);
    multi_ = multi;
}

void TransferHandle::unbind() {
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
}

}  // namespace platform::net
