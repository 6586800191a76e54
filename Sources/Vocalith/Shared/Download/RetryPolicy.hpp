#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// How often a hub operation is tried, how long to wait in between, and which failures are transient.
class RetryPolicy {
public:
    RetryPolicy() = delete;

    // Thrown by an attempt around a rate-limit error whose response asked for a delay; never leaves withRetry.
    struct RetryAfterHint : std::exception {
        RetryAfterHint(std::exception_ptr underlying, double retryAfter)
            : underlying(std::move(underlying)), retryAfter(retryAfter) {}
        const char* what() const noexcept override { return "retry after hint"; }
        std::exception_ptr underlying;
        double retryAfter;
    };

    // Waits between attempts; throws CancellationError when the token is stopped.
    using Sleeper = std::function<void(std::chrono::nanoseconds, const std::stop_token&)>;
    // Replaces the sleeper (tests wait no wall-clock time); an empty function restores the real one.
    // Returns the previous sleeper.
    static Sleeper setSleeper(Sleeper sleeper);

    static bool isRetryable(const std::exception_ptr& error);
    static bool isCancellation(const std::exception_ptr& error);

    template <class T>
    static T withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                       const std::function<T(int attempt)>& operation, const std::stop_token& stop = {}) {
        for (int attempt = 1;; ++attempt) {
            std::exception_ptr failure;
            double hint = 0;
            try {
                return operation(attempt);
            } catch (const RetryAfterHint& h) {
                failure = h.underlying;
                hint = h.retryAfter;
            } catch (...) {
                failure = std::current_exception();
            }
            if (attempt >= maxAttempts || !isRetryable(failure)) std::rethrow_exception(failure);
            waitBeforeRetry(label, attempt, minBackoff, hint, failure, logger, stop);
        }
    }

private:
    static void waitBeforeRetry(const std::string& label, int attempt, double minBackoff, double hint,
                                const std::exception_ptr& failure, const AppLogger& logger, const std::stop_token& stop);
};

}  // namespace vocalith
