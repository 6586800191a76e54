#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Net/Request.hpp"
#include "Platform/Net/Response.hpp"
#include "Platform/Net/SessionConfiguration.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/ProgressReporter.hpp"
#include "Vocalith/Shared/Download/StreamingDownloadDelegate.hpp"

namespace vocalith {

// Resumable, stall-watched, retried transfer of one hub file, and small fetches into memory.
class FileDownloader {
  public:
    FileDownloader() = delete;

    // What the listing says of a file. The transfer is held to it: a body that runs past the size (or,
    // when the size is unknown, past `maxBytes`) is cut off, and a file whose SHA-256 (large-file
    // storage) or git blob id (any other file) differs is refused.
    struct Expectation {
        std::int64_t size = -1;                  // bytes; below 1: unknown
        std::optional<std::string> sha256;       // hex digest of the content, when listed
        std::int64_t maxBytes = -1;              // bound for a file of unknown size; -1: none
        std::optional<std::string> gitBlobSha1;  // hex SHA-1 of "blob <size>\0" and the content, when listed

        // A bare size reads as an expectation of that size alone.
        Expectation(std::int64_t size = -1, std::optional<std::string> sha256 = std::nullopt,
                    std::int64_t maxBytes = -1, std::optional<std::string> gitBlobSha1 = std::nullopt)
            : size(size),
              sha256(std::move(sha256)),
              maxBytes(maxBytes),
              gitBlobSha1(std::move(gitBlobSha1)) {}
    };

    // A body that ran past `limit` bytes; thrown by streamDownload, which has cut the transfer off.
    struct BodyTooLong : std::exception {
        explicit BodyTooLong(std::int64_t limit) : limit(limit) {}
        const char* what() const noexcept override { return "body longer than its limit"; }
        std::int64_t limit;
    };

    // Downloads into the partial file P (given, or a fresh temporary file) and returns P once it holds the
    // whole, checked file. P's validator file (P + ".etag") lets a later call resume.
    static std::filesystem::path download(
        const platform::net::Request& request, const std::string& path, const Expectation& expected,
        const std::optional<std::filesystem::path>& partialFileURL, const ByteProgressCallback& onProgress,
        int maxAttempts, double minBackoff, const DownloadConfig& config,
        const std::optional<platform::net::SessionConfiguration>& configuration, std::stop_token stop = {});

    static std::string fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                 double minBackoff,
                                 const std::optional<platform::net::SessionConfiguration>& configuration,
                                 std::stop_token stop = {});

    // Throws DownloadError::invalidArtifact for an HTML answer, an empty file or a size mismatch.
    static void validateDownloadedArtifact(const std::filesystem::path& file,
                                           const platform::net::Response* response, const std::string& path,
                                           std::int64_t expectedSize);

    // One transfer, streamed into `destination`: appended after a 206 that continues the file at
    // `resumeOffset`, rewritten after any other success. Returns the response; the caller judges it.
    // With `maxBytes` >= 0 the file never grows past it: the transfer ends with BodyTooLong instead.
    static platform::net::Response streamDownload(
        const platform::net::Request& request, const std::filesystem::path& destination,
        std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes, double stallWindow,
        std::int64_t maxBytes, const std::optional<platform::net::SessionConfiguration>& configuration,
        const ByteProgressCallback& onProgress, const StreamingDownloadDelegate::ResponseCallback& onResponse,
        std::stop_token stop = {});

    // The partial file of a download into `destination`: "<name>.partial", with <name> shortened where
    // that, or its validator "<name>.partial.etag", would be too long for the folder.
    static std::filesystem::path partialFile(const std::filesystem::path& destination);
    static std::filesystem::path validatorFile(const std::filesystem::path& partialFile);
};

}  // namespace vocalith
