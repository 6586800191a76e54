/*
 * Tests RetryPolicy::withRetry and its error classification. A scripted operation fails with the
 * given exceptions and then returns 42, while a recording sleeper and a captured descriptor
 * collect the waits and the log text. The cases check the doubling backoff, the capped server
 * Retry-After, the immediate throws on the last attempt or an error that is not retried, and
 * cancellation during a wait. They also check which errors count as retryable or as cancellation,
 * including ones nested inside other errors.
 */
#include <gtest/gtest.h>

#include "Platform/Net/UrlError.hpp"
#include "Support/TempDir.hpp"
#include "TransferTestSupport.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

using namespace vocalith;
using platform::net::UrlError;

namespace {

const AppLogger kLogger("RetryPolicyTests");

// Runs withRetry over a script of failures (then success) and returns the result, waits and log text.
struct RetryRun {
    std::vector<double> waits;
    std::string log;
    int attempts = 0;
    std::exception_ptr error;
};

// Attempts are numbered from 1; attempt n throws failures[n - 1] while n is within the script,
// otherwise it returns 42.
RetryRun runScript(std::vector<std::exception_ptr> failures, int maxAttempts, double minBackoff) {
    quillet::test::RecordingSleeper sleeper;
    RetryRun run;
    quillet::test::CaptureFd err;
    try {
        std::function<int(int)> op = [&](int attempt) {
            run.attempts = attempt;
            // The last thrown error is kept in run.error, and the EXPECT_EQ is skipped when
            // withRetry throws.
            if (static_cast<std::size_t>(attempt) <= failures.size()) std::rethrow_exception(failures[attempt - 1]);
            return 42;
        };
        EXPECT_EQ(RetryPolicy::withRetry<int>("dir/file.bin", maxAttempts, minBackoff, kLogger, op), 42);
    } catch (...) {
        run.error = std::current_exception();
    }
    run.log = err.finish();
    run.waits = sleeper.waits();
    return run;
}

std::exception_ptr stalled() { return std::make_exception_ptr(DownloadError::stalled("f", 1)); }
std::exception_ptr hint(double seconds) {
    // The hint wraps a rate-limited error together with a server wait in seconds.
    return std::make_exception_ptr(RetryPolicy::RetryAfterHint(
        std::make_exception_ptr(DownloadError::rateLimited(429, "slow down")), seconds));
}

}  // namespace

TEST(RetryPolicy, ExponentialBackoffThenSuccess) {
    RetryRun run = runScript({stalled(), stalled(), stalled()}, 4, 1);
    EXPECT_FALSE(run.error);
    // The waits double from minBackoff: 1, 2, then 4 seconds before the fourth attempt.
    EXPECT_EQ(run.waits, (std::vector<double>{1, 2, 4}));
    EXPECT_NE(run.log.find("Download attempt 1 for dir/file.bin failed: Download of f stalled (no meaningful progress for "
                           "1s); cancelled for retry.. Retrying in 1.0s."),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Retrying in 4.0s."), std::string::npos);
}

TEST(RetryPolicy, ServerRetryAfterIsCappedAndOnlyWinsWhenLonger) {
    RetryRun capped = runScript({hint(45)}, 4, 1);
    // A 45 s server wait is cut to 30 s and logged as coming from the server.
    EXPECT_EQ(capped.waits, (std::vector<double>{30}));
    EXPECT_NE(capped.log.find("Retrying in 30.0s (server Retry-After)."), std::string::npos) << capped.log;

    RetryRun shorter = runScript({stalled(), stalled(), hint(2)}, 4, 1);  // backoff 4 s on attempt 3
    EXPECT_EQ(shorter.waits, (std::vector<double>{1, 2, 4}));
    EXPECT_EQ(shorter.log.find("server Retry-After"), std::string::npos);

    RetryRun equal = runScript({hint(1)}, 2, 1);
    // A hint equal to the 1 s backoff does not win, so the log names no server wait.
    EXPECT_EQ(equal.waits, (std::vector<double>{1}));
    EXPECT_EQ(equal.log.find("server Retry-After"), std::string::npos);
}

TEST(RetryPolicy, LastAttemptAndFinalErrorsAreThrownAtOnce) {
    // With one attempt allowed, the failure is thrown at once, with no wait and no log.
    RetryRun single = runScript({stalled()}, 1, 1);
    EXPECT_TRUE(single.waits.empty());
    EXPECT_TRUE(single.log.empty());
    EXPECT_THROW(std::rethrow_exception(single.error), DownloadError);

    // modelNotFound is not retried, so only the first attempt runs.
    RetryRun final = runScript({std::make_exception_ptr(DownloadError::modelNotFound("m"))}, 4, 1);
    EXPECT_EQ(final.attempts, 1);
    EXPECT_TRUE(final.waits.empty());

    // The fourth and last attempt fails with a hint, which is thrown without a wait after the
    // three earlier ones.
    RetryRun exhausted = runScript({stalled(), stalled(), stalled(), hint(5)}, 4, 1);
    EXPECT_EQ(exhausted.waits.size(), 3u);
    try {
        std::rethrow_exception(exhausted.error);
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);  // the hint never leaves withRetry
    }
}

TEST(RetryPolicy, CancellationEndsTheWait) {
    std::stop_source stop;
    // The stop is already requested, so the first attempt runs and the wait that follows throws
    // CancellationError.
    stop.request_stop();
    int attempts = 0;
    std::function<int(int)> op = [&](int) -> int {
        ++attempts;
        throw DownloadError::stalled("f", 1);
    };
    EXPECT_THROW(RetryPolicy::withRetry<int>("f", 4, 100, kLogger, op, stop.get_token()), CancellationError);
    EXPECT_EQ(attempts, 1);
}

TEST(RetryPolicy, Classification) {
    auto http = [](int code) {
        return std::make_exception_ptr(DownloadError::downloadFailed("p", DomainError("HTTP", code)));
    };
    struct Case {
        std::exception_ptr error;
        bool retryable;
    };
    // Transient connection errors, rate limits, stalls, invalid artifacts and HTTP 503 are
    // retried. Cancellation, a bad URL, HTTP 404, a 503 from a domain other than HTTP, HTML error
    // pages, a disabled network and plain runtime errors are not.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(UrlError(UrlError::timedOut, "")), true},
        {std::make_exception_ptr(UrlError(UrlError::networkConnectionLost, "")), true},
        {std::make_exception_ptr(UrlError(UrlError::secureConnectionFailed, "")), true},
        {std::make_exception_ptr(UrlError(UrlError::cancelled, "")), false},
        {std::make_exception_ptr(UrlError(UrlError::badURL, "")), false},
        {std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true},
        {stalled(), true},
        {std::make_exception_ptr(DownloadError::invalidArtifact("p", "r")), true},
        {http(503), true},
        {http(404), false},
        {std::make_exception_ptr(DownloadError::downloadFailed("p", DomainError("Other", 503))), false},
        {std::make_exception_ptr(DownloadError::htmlErrorResponse("p", "s")), false},
        {std::make_exception_ptr(DownloadError::networkDisabled("o")), false},
        {std::make_exception_ptr(DownloadError::invalidResponse()), false},
        {std::make_exception_ptr(CancellationError()), false},
        {std::make_exception_ptr(std::runtime_error("disk")), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(RetryPolicy::isRetryable(cases[i].error), cases[i].retryable) << i;

    // A URL cancellation buried two levels deep in the chain still counts as cancellation.
    auto cancelled = std::make_exception_ptr(DomainError(UrlError::domain, UrlError::cancelled));
    auto nested = std::make_exception_ptr(
        DomainError("Outer", 1, std::make_exception_ptr(DomainError("Middle", 2, cancelled))));
    EXPECT_TRUE(RetryPolicy::isCancellation(nested));
    EXPECT_TRUE(RetryPolicy::isCancellation(std::make_exception_ptr(CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(std::make_exception_ptr(UrlError(UrlError::cancelled, ""))));
    EXPECT_TRUE(RetryPolicy::isCancellation(std::make_exception_ptr(DomainError("NSCocoaErrorDomain", 3072))));
    // Nesting alone is not enough; the inner error must itself be a cancellation.
    EXPECT_FALSE(RetryPolicy::isCancellation(std::make_exception_ptr(DomainError("Outer", 1, std::make_exception_ptr(DomainError("x", 2))))));
    EXPECT_FALSE(RetryPolicy::isCancellation(stalled()));
}
