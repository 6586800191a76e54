/*
 * Checks the download value types. DownloadConfig is tested for its defaults and equality, and
 * DownloadPhase for its kinds and their payloads. Each DownloadError factory is checked for the
 * kind it sets and its exact message. The tests also cover how the stall window is printed at
 * numeric extremes, and that an underlying exception keeps its dynamic type inside the error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {
namespace {

TEST(DownloadConfigTest, Defaults) {
    const DownloadConfig config = DownloadConfig::defaults();
    EXPECT_EQ(config.timeout, 1800.0);
    EXPECT_EQ(config.minStallBytes, 1048576);
    EXPECT_EQ(config.stallWindow, 120.0);
    EXPECT_EQ(config.maxConcurrentFiles, 4);
    // Brace order is timeout, minimum stall bytes, stall window, concurrent files; comparing whole
    // values also exercises the struct's equality.
    EXPECT_EQ((DownloadConfig{1800, 1048576, 120, 4}), config);
}

TEST(DownloadProgressTest, PhasesCarryTheirPayload) {
    const DownloadProgress progress{0.25, DownloadPhase::downloading(2, 7)};
    EXPECT_EQ(progress.phase.kind(), DownloadPhase::Kind::downloading);
    EXPECT_EQ(progress.phase.completedFiles(), 2);
    EXPECT_EQ(progress.phase.totalFiles(), 7);
    EXPECT_EQ(DownloadPhase::compiling("Encoder").modelName(), "Encoder");
    // Equal kinds with different payloads compare unequal, as do different kinds even when one
    // payload is empty.
    EXPECT_NE(DownloadPhase::downloading(1, 7), DownloadPhase::downloading(2, 7));
    EXPECT_NE(DownloadPhase::listing(), DownloadPhase::compiling(""));
}

TEST(DownloadErrorTest, Descriptions) {
    struct Case {
        DownloadError error;
        DownloadError::Kind kind;
        const char* text;
    };
    // Each row pairs a factory call with its kind and exact text. The stall window is printed as
    // whole seconds, truncated (2.9 gives 2s), and an empty missing list still leaves the trailing
    // ": ".
    const Case cases[] = {
        {DownloadError::rateLimited(429, "m"), DownloadError::Kind::rateLimited,
         "Model hub rate limit encountered: m"},
        {DownloadError::downloadFailed("a/b.bin", std::runtime_error("disk full")),
         DownloadError::Kind::downloadFailed, "Failed to download a/b.bin: disk full"},
        {DownloadError::downloadFailed("a/b.bin", DomainError(DomainError::httpDomain, 503)),
         DownloadError::Kind::downloadFailed,
         "Failed to download a/b.bin: The operation couldn't be completed. (HTTP error 503.)"},
        {DownloadError::modelNotFound("Encoder.mlmodelc"), DownloadError::Kind::modelNotFound,
         "Model file not found: Encoder.mlmodelc"},
        {DownloadError::htmlErrorResponse("org/repo", "<html>"), DownloadError::Kind::htmlErrorResponse,
         "The model hub returned HTML instead of JSON for org/repo (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("x.bin", "empty file"), DownloadError::Kind::invalidArtifact,
         "Downloaded artifact for x.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("a/b.bin", 120), DownloadError::Kind::stalled,
         "Download of a/b.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("a/b.bin", 2.9), DownloadError::Kind::stalled,
         "Download of a/b.bin stalled (no meaningful progress for 2s); cancelled for retry."},
        {DownloadError::networkDisabled("download(a/b.bin)"), DownloadError::Kind::networkDisabled,
         "Vocalith offline mode: download(a/b.bin) blocked"},
        {DownloadError::modelMissing("repo", {}), DownloadError::Kind::modelMissing,
         "Vocalith offline mode: required models missing for repo: "},
        {DownloadError::modelMissing("repo", {"x", "y"}), DownloadError::Kind::modelMissing,
         "Vocalith offline mode: required models missing for repo: x, y"},
        {DownloadError::invalidResponse(), DownloadError::Kind::invalidResponse,
         "Received an invalid response from the model hub."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        // errorDescription and what must return the same text for every kind in the table.
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

TEST(DownloadErrorTest, StalledWindowOutsideAnyWatchdogRangeDoesNotMisbehave) {
    // A NaN window prints as 0s and 1e300 as the largest signed 64-bit value, so the seconds
    // conversion is clamped instead of left undefined.
    EXPECT_NE(DownloadError::stalled("p", std::nan("")).description().find(" 0s)"), std::string::npos);
    EXPECT_NE(DownloadError::stalled("p", 1e300).description().find("9223372036854775807s"),
              std::string::npos);
}

TEST(DownloadErrorTest, UnderlyingErrorKeepsItsType) {
    // downloadFailed keeps the error it is given as an exception_ptr; rethrowing it yields a
    // DomainError whose httpDomain reads "HTTP" with its code intact.
    const DownloadError error = DownloadError::downloadFailed("p", DomainError(DomainError::httpDomain, 404));
    ASSERT_TRUE(error.underlying());
    try {
        std::rethrow_exception(error.underlying());
    } catch (const DomainError& underlying) {
        EXPECT_EQ(underlying.domain(), "HTTP");
        EXPECT_EQ(underlying.code(), 404);
    }
    // Thrown and caught as the common base, it still reads the same.
    try {
        // Thrown by value and caught as the base Error, the description matches the one read on
        // the DownloadError directly.
        throw error;
    } catch (const Error& e) {
        EXPECT_EQ(e.description(), error.description());
    }
}

}  // namespace
}  // namespace vocalith
