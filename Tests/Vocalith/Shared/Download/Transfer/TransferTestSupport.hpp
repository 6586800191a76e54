#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

namespace quillet::test {

// Replaces the retry wait with a recorder for the scope: retry tests take no wall-clock time.
class RecordingSleeper {
public:
    RecordingSleeper() {
        previous_ = vocalith::RetryPolicy::setSleeper([this](std::chrono::nanoseconds wait, const std::stop_token&) {
            std::lock_guard lock(mutex_);
            waits_.push_back(std::chrono::duration<double>(wait).count());
        });
    }
    ~RecordingSleeper() { vocalith::RetryPolicy::setSleeper(previous_); }

    std::vector<double> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> waits_;
    vocalith::RetryPolicy::Sleeper previous_;
};

// The DownloadError that `body` throws; anything else fails the test.
template <class F>
vocalith::DownloadError downloadError(F&& body) {
    try {
        body();
    } catch (const vocalith::DownloadError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a DownloadError: " << e.what();
        return vocalith::DownloadError::invalidResponse();
    }
    ADD_FAILURE() << "no DownloadError";
    return vocalith::DownloadError::invalidResponse();
}

}  // namespace quillet::test
