#include "Vocalith/Shared/CancellationError.hpp"

#include <condition_variable>
#include <mutex>

namespace vocalith {

void checkCancellation(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

void cancellableSleep(std::chrono::nanoseconds duration, const std::stop_token& token) {
    checkCancellation(token);
    if (duration <= std::chrono::nanoseconds::zero()) return;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing else notifies `wake`: the wait ends at the deadline or on a stop request.
    wake.wait_for(lock, token, duration, [] { return false; });
    checkCancellation(token);
}

}  // namespace vocalith
