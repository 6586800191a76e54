/*
 * Tests FileDownloader::download and fetchData against a TestHub whose queued faults shape each
 * answer, plus a raw server for replies the hub would not send. Each download writes to a partial
 * file beside a validator file named after it. The validator holds the ETag or Last-Modified
 * value, and a later run sends it in If-Range to resume the partial with a Range request. The
 * tests follow resumption, restarts, rejection of HTML, short, overlong or forged bodies, retry
 * and rate-limit waits recorded by a RecordingSleeper, the stall watchdog, cancellation, and the
 * caller's size bound. Faults on a path are used up in the order they were added, as the
 * rate-limit test shows by succeeding on the third request after two faults.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Crypto/Digest.hpp"
#include "Platform/Net/UrlError.hpp"
#include "Support/Hub/RawServer.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "TransferTestSupport.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

using namespace vocalith;
using quillet::test::downloadError;
using quillet::test::readFile;
using quillet::test::TestHub;
using quillet::test::writeFile;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kFileRepo = "org/models";
const std::string kFile = "weights/model.bin";

// Answers every connection with fixed bytes, then closes it: for heads the test hub's server would correct.
class FixedAnswerServer {
  public:
    // RawServer calls this handler for each connection. The fixed answer is sent only when a
    // request head was read first.
    explicit FixedAnswerServer(std::string answer)
        : server_([answer = std::move(answer)](int connection) {
              if (quillet::test::RawServer::readHead(connection))
                  quillet::test::RawServer::send(connection, answer);
          }) {}
    std::string url() const { return server_.url("/file.bin"); }

  private:
    quillet::test::RawServer server_;
};

struct DownloaderTest : ::testing::Test {
    TestHub hub;
    quillet::test::TempDir dir;
    quillet::test::RecordingSleeper sleeper;
    // A 300000-byte body; several expected reason strings spell out this size.
    std::string content = TestHub::patternBytes(0, 300000);
    std::filesystem::path partial = dir / "model.bin.partial";
    // The validator is the partial's name plus ".etag". FileDownloader::validatorFile derives the
    // same name, as the validator test uses.
    std::filesystem::path validator = dir / "model.bin.partial.etag";
    DownloadConfig config = DownloadConfig::defaults();
    // Each progress callback is recorded as (bytes so far, expected total).
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;

    // Serves the ETag v1, so the validators "\"v1\"" written by the tests match the file.
    void SetUp() override { hub.addFile(kFileRepo, kFile, content, {.etag = "v1"}); }

    // An expectedSize of -2 means the size of content. Other values, such as 0, are passed through
    // unchanged.
    std::filesystem::path download(int maxAttempts = 4, std::int64_t expectedSize = -2,
                                   std::stop_token stop = {}) {
        platform::net::Request request(hub.resolveURL(kFileRepo, kFile), 1800);
        return FileDownloader::download(
            request, kFile, expectedSize == -2 ? static_cast<std::int64_t>(content.size()) : expectedSize,
            partial, [this](std::int64_t bytes, std::int64_t total) { progress.emplace_back(bytes, total); },
            maxAttempts, 1, config, std::nullopt, stop);
    }

    // Holds the transfer to `expected`; a body that is never cut off is stopped at 8 times the file's
    // size instead of filling the disk.
    std::filesystem::path downloadExpecting(const FileDownloader::Expectation& expected, int maxAttempts,
                                            std::int64_t* mostBytes = nullptr) {
        platform::net::Request request(hub.resolveURL(kFileRepo, kFile), 1800);
        std::stop_source guard;
        // 8 × 300000 = 2400000 bytes. Progress past this stops the transfer through the stop
        // token.
        const auto ceiling = 8 * static_cast<std::int64_t>(content.size());
        return FileDownloader::download(
            request, kFile, expected, partial,
            [&](std::int64_t bytes, std::int64_t) {
                if (mostBytes) *mostBytes = std::max(*mostBytes, bytes);
                if (bytes > ceiling) guard.request_stop();
            },
            maxAttempts, 1, config, std::nullopt, guard.get_token());
    }

    // Counts only requests for the model file, leaving out any other traffic to the hub.
    std::vector<TestHub::RecordedRequest> fileRequests() const {
        return hub.requestsFor(TestHub::resolvePath(kFileRepo, "main", kFile));
    }
};

}  // namespace

TEST_F(DownloaderTest, FreshDownloadLeavesOnlyTheFile) {
    EXPECT_EQ(download(), partial);
    EXPECT_TRUE(readFile(partial) == content);
    EXPECT_FALSE(std::filesystem::exists(validator));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(static_cast<std::int64_t>(content.size()),
                                              static_cast<std::int64_t>(content.size())));
    // header() gives no value when the header was not sent, so a fresh download makes no Range
    // request.
    EXPECT_FALSE(fileRequests()[0].header("Range"));
}

TEST_F(DownloaderTest, ResumesOver206WithIfRange) {
    writeFile(partial, content.substr(0, 1000));
    // The trailing newline is dropped, since the If-Range sent below is the quoted tag alone.
    writeFile(validator, "\"v1\"\n");
    download();
    EXPECT_TRUE(readFile(partial) == content);
    auto seen = fileRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(seen[0].header("If-Range"), "\"v1\"");
    // Progress includes the 1000 resumed bytes, so even the first report is above 1000.
    EXPECT_GT(progress.front().first, 1000);  // counted from the bytes already on disk
    EXPECT_FALSE(std::filesystem::exists(validator));
}

// The stored tag no longer matches, so the hub ignores the range and sends the full body with
// status 200. That body replaces the 'z' bytes in a single request.
TEST_F(DownloaderTest, StaleValidatorRestartsOver200) {
    writeFile(partial, std::string(1000, 'z'));
    writeFile(validator, "\"old\"");
    download();
    EXPECT_TRUE(readFile(partial) == content);
    ASSERT_EQ(fileRequests().size(), 1u);
    EXPECT_EQ(fileRequests()[0].header("If-Range"), "\"old\"");
}

TEST_F(DownloaderTest, RangeRejectedWith416ClearsThePartialAndStartsAgain) {
    writeFile(partial, content + "extra");  // longer than the file: the range cannot be served
    writeFile(validator, "\"v1\"");
    // The partial is 300005 bytes, past the end of the file. The 416 answer clears it, and one
    // 1-second wait comes before the second, range-less request.
    download(4, 0);
    EXPECT_TRUE(readFile(partial) == content);
    auto seen = fileRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].header("Range"));
    EXPECT_FALSE(seen[1].header("Range"));
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{1}));
}

// A 206 whose range starts at 400, while the partial ends at 1000, would corrupt the file if
// appended. It is discarded instead, and a second request starts from zero.
TEST_F(DownloaderTest, A206ThatDoesNotContinueThePartialIsNotAppended) {
    writeFile(partial, content.substr(0, 1000));
    writeFile(validator, "\"v1\"");
    TestHub::Fault lying;
    lying.contentRangeStart = 400;
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), lying);
    download();
    EXPECT_TRUE(readFile(partial) == content);
    auto seen = fileRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1].header("Range"));  // started again from zero
}

TEST_F(DownloaderTest, AnnouncedLengthBeyondTheSizeRangeLeavesTheTotalUnknown) {
    // A resumed 206 without a total: the expected size is the resume base plus Content-Length, which
    // must not wrap around when a server announces an absurd length.
    writeFile(partial, content.substr(0, 10));
    writeFile(validator, "\"v1\"");
    FixedAnswerServer server(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/*\r\n"
        "Content-Length: 9223372036854775800\r\nConnection: close\r\n\r\n0123456789");
    platform::net::Request request(server.url(), 1800);
    EXPECT_THROW(FileDownloader::download(
                     request, kFile, 0, partial,
                     [this](std::int64_t bytes, std::int64_t total) { progress.emplace_back(bytes, total); },
                     1, 1, config, std::nullopt),
                 platform::net::UrlError);
    ASSERT_FALSE(progress.empty());
    // 10 bytes on disk plus 10 received gives 20, with an unknown total.
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{20}, std::int64_t{-1}));
}

// A partial already as long as the file with a matching validator is accepted as complete, and the
// validator file is removed.
TEST_F(DownloaderTest, ValidatorFileDecidesWhetherToResume) {
    // Complete partial with a validator: accepted without a request.
    writeFile(partial, content);
    writeFile(validator, "\"v1\"");
    download();
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_FALSE(std::filesystem::exists(validator));

    // Partial without a validator: deleted, no range.
    writeFile(partial, content.substr(0, 10));
    download();
    ASSERT_EQ(fileRequests().size(), 1u);
    EXPECT_FALSE(fileRequests()[0].header("Range"));
    EXPECT_TRUE(readFile(partial) == content);
}

TEST_F(DownloaderTest, ValidatorWrittenFromETagOrLastModified) {
    // A weak ETag is not kept as a validator; the Last-Modified date is stored instead.
    hub.addFile(kFileRepo, "weak.bin", content,
                {.lastModified = "Wed, 21 Oct 2015 07:28:00 GMT", .weakETag = true});
    hub.addFile(kFileRepo, "none.bin", content, {.sendETag = false});
    for (const std::string file : {"weak.bin", "none.bin"}) {
        // Cutting the body at 5000 bytes makes the single attempt fail and leaves a partial
        // behind, so the validator written for it can be inspected.
        hub.addFault(TestHub::resolvePath(kFileRepo, "main", file), TestHub::Fault::truncate(5000));
        platform::net::Request request(hub.resolveURL(kFileRepo, file), 1800);
        std::filesystem::path p = dir / (file + ".partial");
        EXPECT_THROW(FileDownloader::download(request, file, static_cast<std::int64_t>(content.size()), p, {},
                                              1, 1, config, std::nullopt),
                     platform::net::UrlError);
        auto v = FileDownloader::validatorFile(p);
        if (file == "weak.bin") {
            EXPECT_EQ(readFile(v), "Wed, 21 Oct 2015 07:28:00 GMT");
        } else {
            // Without an ETag or a Last-Modified header there is nothing to resume against, so no
            // validator is written.
            EXPECT_FALSE(std::filesystem::exists(v));
        }
    }
}

TEST_F(DownloaderTest, TruncatedBodyIsRetriedByResuming) {
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), TestHub::Fault::truncate(100000));
    download();
    EXPECT_TRUE(readFile(partial) == content);
    auto seen = fileRequests();
    ASSERT_EQ(seen.size(), 2u);
    // The retry asks for the rest from the first missing byte, 100000.
    EXPECT_EQ(seen[1].header("Range"), "bytes=100000-");
}

TEST_F(DownloaderTest, RejectsHtmlAndUndersizedBodies) {
    struct Case {
        TestHub::Fault fault;
        std::string reason;
    };
    TestHub::Fault htmlType = TestHub::Fault::htmlPage(200);
    TestHub::Fault htmlBody;
    // The leading newline checks that HTML is recognised even after whitespace.
    htmlBody.bodyOverride = "\n<!DOCTYPE html><html>rate limited</html>";
    TestHub::Fault shortBody;
    shortBody.bodyOverride = content.substr(0, 1000);
    const std::vector<Case> cases = {
        {htmlType, "server returned Content-Type: text/html; charset=utf-8"},
        {htmlBody, "response body begins with HTML markup"},
        {shortBody, "size mismatch (expected 300000 bytes, got 1000)"},
    };
    for (const auto& c : cases) {
        hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), c.fault);
        DownloadError error = downloadError([&] { download(1); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(error.reason(), c.reason);
        // A rejected body leaves neither the partial nor its validator behind.
        EXPECT_FALSE(std::filesystem::exists(partial));
        EXPECT_FALSE(std::filesystem::exists(validator));
    }
    // With retries, the rejected file is fetched again.
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), shortBody);
    // A short body is a failed attempt like any other, so with the default four attempts the next
    // request brings the full file.
    download();
    EXPECT_TRUE(readFile(partial) == content);
}

TEST_F(DownloaderTest, RateLimitsWaitForRetryAfterAndHttpErrorsAreClassified) {
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), TestHub::Fault::rateLimited(503, "45"));
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile),
                 TestHub::Fault::rateLimited(429, std::nullopt));
    download();
    // The two expected waits show a Retry-After of 45 held to 30 seconds, and a 429 without that
    // header waiting 2 seconds.
    EXPECT_EQ(sleeper.waits(), (std::vector<double>{30, 2}));
    EXPECT_TRUE(readFile(partial) == content);

    hub.clearRequests();
    std::filesystem::remove(partial);
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile),
                 TestHub::Fault::statusCode(404, "Entry not found"));
    DownloadError notFound = downloadError([&] { download(); });
    ASSERT_EQ(notFound.kind(), DownloadError::Kind::downloadFailed);
    // A 404 fails on the first answer with no retry.
    EXPECT_EQ(fileRequests().size(), 1u);  // not retried
    EXPECT_EQ(notFound.description(),
              "Failed to download " + kFile + ": The operation couldn't be completed. (HTTP error 404.)");
}

TEST_F(DownloaderTest, OfflineModeBlocksTheDownload) {
    // Offline mode is process-wide, so it is switched off again before the assertions.
    HFClient::setOfflineMode(true);
    DownloadError error = downloadError([&] { download(); });
    HFClient::setOfflineMode(false);
    EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
    EXPECT_EQ(error.operation(), "download(" + kFile + ")");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DownloaderTest, WatchdogCancelsAStalledBodyAndTheRetryResumes) {
    // Asks for at least 1024 bytes in each 0.3-second window. The messages below print that window
    // as 0s.
    config.minStallBytes = 1024;
    config.stallWindow = 0.3;
    // The hub sends 50000 bytes and then goes silent.
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), TestHub::Fault::stall(50000));
    // Captures the error output so the watchdog's log line can be checked.
    quillet::test::CaptureFd err;
    auto start = Clock::now();
    DownloadError error = downloadError([&] { download(1); });
    auto elapsed = Clock::now() - start;
    std::string log = err.finish();
    EXPECT_EQ(error.kind(), DownloadError::Kind::stalled);
    EXPECT_EQ(error.description(),
              "Download of " + kFile + " stalled (no meaningful progress for 0s); cancelled for retry.");
    EXPECT_NE(log.find("stalled (<1024 bytes in 0s); cancelling for retry."), std::string::npos) << log;
    // Well short of the minute the silent server would hold out; the margin is for a busy machine.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The bytes received before the stall stay on disk for the next run to resume.
    EXPECT_EQ(std::filesystem::file_size(partial), 50000u);

    download();
    EXPECT_TRUE(readFile(partial) == content);
    EXPECT_EQ(fileRequests().back().header("Range"), "bytes=50000-");
}

// Bytes that keep coming, too slowly to ever finish, are a stall too: the watchdog asks for a minimum
// of bytes in every window, so each attempt ends within a window and the retries are counted.
TEST_F(DownloaderTest, ABodyThatTricklesBelowTheMinimumRateIsCutOff) {
    config.minStallBytes = 1024;
    // A window long enough for each request to reach the hub on a busy machine: with 0.3 s, all three
    // attempts were once cut off before the hub had read one of them.
    config.stallWindow = 1.0;
    // The slow fault is queued for three requests, one for each of the three attempts.
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), TestHub::Fault::slow(200), 3);
    DownloadError error = downloadError([&] { download(3); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::stalled);
    EXPECT_EQ(fileRequests().size(), 3u);
    EXPECT_LT(std::filesystem::file_size(partial), content.size());
}

TEST_F(DownloaderTest, ResumedStallIsCaughtInTheFirstWindow) {
    // Bytes already on disk must not count as progress of the resumed transfer.
    std::string big = TestHub::patternBytes(0, 4 << 20);
    hub.addFile(kFileRepo, kFile, big, {.etag = "v1"});
    writeFile(partial, big.substr(0, 3 << 20));
    writeFile(validator, "\"v1\"");
    config.minStallBytes = 1 << 20;
    // Windows long enough that a busy machine cannot stretch the first into the second.
    config.stallWindow = 2.5;
    // The server sends nothing, so the first 2.5-second window must fail. The 4-second limit falls
    // before the second window would end.
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), TestHub::Fault::stall(0));
    auto start = Clock::now();
    DownloadError error = downloadError([&] { download(1, static_cast<std::int64_t>(big.size())); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::stalled);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

TEST_F(DownloaderTest, CancellationIsPromptAndLeavesAResumablePartial) {
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), TestHub::Fault::slow(30000));
    std::stop_source stop;
    // Requests the stop after 500 ms, while the slow body is still arriving.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop.request_stop();
    });
    auto start = Clock::now();
    try {
        download(4, -2, stop.get_token());
        ADD_FAILURE() << "cancelled download returned";
    } catch (const platform::net::UrlError& e) {
        EXPECT_EQ(e.code(), platform::net::UrlError::cancelled);
    }
    auto elapsed = Clock::now() - start;
    canceller.join();
    // Well short of the ten seconds the whole body takes; the margin is for a busy machine.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(fileRequests().size(), 1u);
    auto kept = std::filesystem::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, content.size());
    // Cancellation keeps the validator as well as the partial, so the next call resumes from the
    // kept length.
    EXPECT_EQ(readFile(validator), "\"v1\"");

    download();
    EXPECT_TRUE(readFile(partial) == content);
    EXPECT_EQ(fileRequests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(DownloaderTest, FetchDataChecksBodies) {
    hub.addFile(kFileRepo, "config.json", "{\"a\": 1}");
    hub.addFile(kFileRepo, "empty.json", "");
    std::string base = hub.resolveURL(kFileRepo, "");
    EXPECT_EQ(FileDownloader::fetchData(base + "config.json", "config", 1, 1, std::nullopt), "{\"a\": 1}");
    DownloadError empty =
        downloadError([&] { FileDownloader::fetchData(base + "empty.json", "empty", 3, 1, std::nullopt); });
    // An empty body is rejected on each of the 3 attempts, so it is fetched three times.
    EXPECT_EQ(empty.reason(), "empty file");
    EXPECT_EQ(hub.requestsFor(TestHub::resolvePath(kFileRepo, "main", "empty.json")).size(), 3u);
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", "config.json"), TestHub::Fault::htmlPage(200));
    DownloadError html =
        downloadError([&] { FileDownloader::fetchData(base + "config.json", "config", 1, 1, std::nullopt); });
    EXPECT_EQ(html.kind(), DownloadError::Kind::invalidArtifact);
}

TEST_F(DownloaderTest, BodiesPastTheListedSizeAreCutOffAndRetried) {
    const auto size = static_cast<std::int64_t>(content.size());
    // Announced by Content-Length, found out mid-body, and never ending.
    const std::vector<std::pair<std::string, TestHub::Fault>> cases = {
        {"announced", TestHub::Fault::overlong(4 << 20)},
        {"chunked", TestHub::Fault::overlong(4 << 20, /*withoutLength=*/true)},
        {"endless", TestHub::Fault::endlessBody()},
    };
    for (const auto& [name, fault] : cases) {
        SCOPED_TRACE(name);
        hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), fault);
        std::int64_t most = 0;
        DownloadError error = downloadError([&] { downloadExpecting(size, 1, &most); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(error.reason(), "body longer than the listed 300000 bytes");
        // No progress report goes past the listed size, so the overrun is caught before those
        // bytes count as written.
        EXPECT_LE(most, size);
        EXPECT_FALSE(std::filesystem::exists(partial));
    }
    // A failed transfer like any other: the next attempt fetches the file.
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), TestHub::Fault::endlessBody());
    downloadExpecting(size, 2);
    EXPECT_TRUE(readFile(partial) == content);
    // With two attempts, the one endless body costs a single wait before the good second fetch.
    EXPECT_EQ(sleeper.waits().size(), 1u);
}

TEST_F(DownloaderTest, ListedDigestDecidesWhetherAFileIsAccepted) {
    const auto size = static_cast<std::int64_t>(content.size());
    const std::string digest = platform::crypto::sha256Hex(content);
    std::string forged = content;
    // Flips the lowest bit of one byte, so the size still matches and only the digest can tell the
    // bodies apart.
    forged[123456] = static_cast<char>(forged[123456] ^ 1);
    TestHub::Fault forgedBody;
    forgedBody.bodyOverride = forged;

    // Every attempt brings the forged body: each is a failed transfer and nothing is kept.
    hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), forgedBody, 3);
    DownloadError error = downloadError([&] { downloadExpecting({size, digest}, 3); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_EQ(error.reason(),
              "SHA-256 mismatch (listed " + digest + ", got " + platform::crypto::sha256Hex(forged) + ")");
    EXPECT_EQ(fileRequests().size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(validator));

    // A complete-looking partial from an earlier run is checked as well, and fetched again.
    writeFile(partial, forged);
    writeFile(validator, "\"v1\"");
    // An upper-case listing must match the lower-case hex that sha256Hex returns.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The forged partial has the full size and a matching validator, yet its digest is checked. It
    // is discarded, and the one new request brings the total to 4.
    downloadExpecting({size, upper}, 2);
    EXPECT_TRUE(readFile(partial) == content);
    EXPECT_EQ(fileRequests().size(), 4u);
}

TEST_F(DownloaderTest, AFileOfUnknownSizeStaysWithinTheCallersBound) {
    std::int64_t most = 0;
    // Size -1 means unknown, and 1000 is the caller's bound. Exceeding it throws BodyTooLong, and
    // the partial is deleted.
    EXPECT_THROW(downloadExpecting({-1, std::nullopt, 1000}, 4, &most), FileDownloader::BodyTooLong);
    EXPECT_LE(most, 1000);
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(fileRequests().size(), 1u) << "a bound of the caller's is not retried";

    // A partial that an earlier run left past today's bound, continued by a 206 that gives no total.
    writeFile(partial, content.substr(0, 2000));
    writeFile(validator, "\"v1\"");
    FixedAnswerServer server(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2000-2009/*\r\n"
        "Connection: close\r\n\r\n0123456789");
    platform::net::Request request(server.url(), 1800);
    EXPECT_THROW(FileDownloader::download(request, kFile, {-1, std::nullopt, 1000}, partial, {}, 1, 1, config,
                                          std::nullopt),
                 FileDownloader::BodyTooLong);
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(DownloaderTest, AnErrorAnswerWithAnEndlessBodyEndsWithItsStatus) {
    // The body of an error answer is never written, so neither the bound of the file nor the watchdog
    // (switched off here) would end it.
    config.minStallBytes = 0;
    struct Case {
        int status;
        DownloadError::Kind kind;
    };
    for (const Case& c :
         {Case{404, DownloadError::Kind::downloadFailed}, Case{503, DownloadError::Kind::rateLimited}}) {
        SCOPED_TRACE(c.status);
        TestHub::Fault fault = TestHub::Fault::statusCode(c.status);
        fault.endless = true;
        hub.addFault(TestHub::resolvePath(kFileRepo, "main", kFile), fault);
        std::stop_source guard;
        // The timer stops the download after 3000 × 10 ms = 30 s if the status alone does not end
        // it, and it exits early once the guard is stopped.
        std::thread timer([&] {
            for (int i = 0; i < 3000 && !guard.stop_requested(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            guard.request_stop();
        });
        const auto start = Clock::now();
        DownloadError error = downloadError([&] { download(1, -2, guard.get_token()); });
        const auto elapsed = Clock::now() - start;
        guard.request_stop();
        timer.join();
        // With one attempt, a 404 fails as downloadFailed and a 503 as rateLimited.
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_LT(elapsed, std::chrono::seconds(10));  // well before the guard's 30 s
        EXPECT_FALSE(std::filesystem::exists(partial));
    }
}

TEST_F(DownloaderTest, AListedDigestThatIsNoSHA256IsRefusedBeforeAnyTransfer) {
    // No body can ever match it: fetching the file again and again would only waste the link.
    const auto size = static_cast<std::int64_t>(content.size());
    const std::string hex = platform::crypto::sha256Hex(content);
    // Lengths 0, 3, 63, 65, a non-hex 64, and a space plus 63 hex digits. Each is refused for its
    // form, not its value.
    for (const std::string& digest : {std::string(), std::string("abc"), hex.substr(1), hex + "0",
                                      std::string(64, 'z'), " " + hex.substr(1)}) {
        SCOPED_TRACE(digest);
        DownloadError error = downloadError([&] { downloadExpecting({size, digest}, 4); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
        EXPECT_FALSE(RetryPolicy::isRetryable(std::make_exception_ptr(error)));
        EXPECT_EQ(error.description(), "Failed to download " + kFile + ": the listing gives " +
                                           std::to_string(digest.size()) +
                                           " characters for its SHA-256, not 64 hexadecimal digits");
    }
    // No listed digest reached the hub, so each one was refused before any transfer.
    EXPECT_TRUE(fileRequests().empty());
}
