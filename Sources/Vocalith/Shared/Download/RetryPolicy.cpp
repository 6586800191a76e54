/*
 * Decides which failed hub attempts are transient and which are cancellations, and pauses between
 * attempts. withRetry calls isRetryable to choose between rethrowing and retrying, and
 * waitBeforeRetry to log and wait. The wait doubles from minBackoff with each attempt unless a
 * server hint, capped at 30 seconds, is longer. Waiting goes through a replaceable sleeper,
 * falling back to cancellableSleep.
 */
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

#include <mutex>
#include <set>

#include "Platform/Net/UrlError.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

namespace {

// The error domain and code that isCancellation also treats as a user cancellation.
constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kUserCancelled = 3072;

std::mutex sleeperMutex;
// A function-local static, read and replaced only under sleeperMutex; when empty, cancellableSleep
// is used instead.
RetryPolicy::Sleeper& sleeperSlot() {
    static RetryPolicy::Sleeper slot;
    return slot;
}

// Connection, lookup, timeout and secure-connection failures count as transient; every other URL
// code is final.
bool isTransientUrlCode(std::int64_t code) {
    using platform::net::UrlError;
    switch (code) {
        case UrlError::timedOut:
        case UrlError::cannotFindHost:
        case UrlError::cannotConnectToHost:
        case UrlError::networkConnectionLost:
        case UrlError::dnsLookupFailed:
        case UrlError::resourceUnavailable:
        case UrlError::notConnectedToInternet:
        case UrlError::secureConnectionFailed:
            return true;
        default:
            return false;
    }
}

std::string formatSeconds(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
    return buffer;
}

}  // namespace

// Swapped under the lock; the previous sleeper is handed back so a test can put it back
// afterwards.
RetryPolicy::Sleeper RetryPolicy::setSleeper(Sleeper sleeper) {
    std::lock_guard lock(sleeperMutex);
    Sleeper previous = std::move(sleeperSlot());
    sleeperSlot() = std::move(sleeper);
    return previous;
}

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::net::UrlError& e) {
        return isTransientUrlCode(e.code());
    } catch (const DownloadError& e) {
        // Rate limits, stalls and invalid artifacts are retried; a plain download failure only
        // when its underlying error is an HTTP 5xx, so a 404 or an empty underlying error is
        // final.
        switch (e.kind()) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::stalled:
            case DownloadError::Kind::invalidArtifact:
                return true;
            case DownloadError::Kind::downloadFailed:
                try {
                    if (e.underlying()) std::rethrow_exception(e.underlying());
                } catch (const DomainError& underlying) {
                    return underlying.domain() == DomainError::httpDomain && underlying.code() >= 500 &&
                           underlying.code() <= 599;
                } catch (...) {
                }
                return false;
            default:
                return false;
        }
    } catch (const DomainError& e) {
        return e.domain() == platform::net::UrlError::domain && isTransientUrlCode(e.code());
    } catch (...) {
        return false;
    }
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    // Addresses of the DomainErrors seen so far; a UrlError is judged by its own code without
    // following any chain.
    std::set<const void*> visited;
    std::exception_ptr current = error;
    // The visited set ends a chain that loops back on itself.
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const CancellationError&) {
            return true;
        } catch (const platform::net::UrlError& e) {
            return e.code() == platform::net::UrlError::cancelled;
        } catch (const DomainError& e) {
            if (!visited.insert(&e).second) return false;
            if (e.domain() == platform::net::UrlError::domain && e.code() == platform::net::UrlError::cancelled) return true;
            if (e.domain() == kCocoaDomain && e.code() == kUserCancelled) return true;
            // Neither cancellation code matched: look one level deeper, ending when the underlying
            // error is empty.
            current = e.underlying();
            continue;
        } catch (...) {
            return false;
        }
    }
    return false;
}

void RetryPolicy::waitBeforeRetry(const std::string& label, int attempt, double minBackoff, double hint,
                                  const std::exception_ptr& failure, const AppLogger& logger, const std::stop_token& stop) {
    // E.g. minBackoff 1 on attempt 3 gives 4 s; a hint of 10 wins with 10 s, and a hint of 45 is
    // capped at 30. A non-positive or non-finite minBackoff counts as 0.
    double backoff = (std::isfinite(minBackoff) && minBackoff > 0 ? minBackoff : 0) * std::pow(2.0, attempt - 1);
    double server = hint > 30 ? 30 : hint;
    double wait = backoff <= server ? server : backoff;
    if (!std::isfinite(wait) || wait < 0) wait = 0;
    // On a tie the server's value is used, but the message names no Retry-After.
    std::string message = "Download attempt " + std::to_string(attempt) + " for " + label +
                          " failed: " + describeError(failure) + ". Retrying in " + formatSeconds(wait) + "s" +
                          (backoff < server ? " (server Retry-After)" : "") + ".";
    logger.warning(message);

    // Truncated to whole nanoseconds; a wait beyond what nanoseconds hold is capped.
    constexpr double maxSeconds = 9.2e9;
    // 9.2e9 s is 9.2e18 ns, just under the largest int64.
    auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(wait, maxSeconds) * 1e9));
    Sleeper sleeper;
    {
        std::lock_guard lock(sleeperMutex);
        // Copied out so the wait runs without the mutex held, leaving setSleeper free in the
        // meantime.
        sleeper = sleeperSlot();
    }
    if (sleeper) {
        sleeper(duration, stop);
    } else {
        cancellableSleep(duration, stop);
    }
}

}  // namespace vocalith
