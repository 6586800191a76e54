/*
 * Fetches one hub file into a partial file on disk, resuming where an earlier attempt stopped, and
 * fetches small bodies into memory; both run each attempt through RetryPolicy::withRetry. Beside
 * the partial file sits a validator file (partial + ".etag") holding the strong ETag or
 * Last-Modified of the full response. A later attempt sends it as If-Range with a Range from the
 * current size, so the server either continues the same content or sends it whole. Each finished
 * file is checked for HTML, emptiness, size and listed digests, and a failing file is removed with
 * its validator so nothing resumes it.
 */
#include "Vocalith/Shared/Download/FileDownloader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "Platform/Crypto/Digest.hpp"
#include "Platform/System/FileNameLimit.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

namespace vocalith {

namespace {

const AppLogger& fileDownloaderLogger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Returns 0 when stat fails, so a missing partial reads like an empty one; callers treat a size
// below 1 as nothing to resume.
std::int64_t fileSize(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

// Errors are ignored so clearing a partial that was never written is not a failure; removing both
// files keeps a validator from outliving the bytes it vouches for.
void clearPartialDownload(const std::filesystem::path& partial) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    std::filesystem::remove(FileDownloader::validatorFile(partial), ignored);
}

// Weak ETags ("W/" prefix) are skipped because If-Range needs a strong validator; nullopt makes
// writeValidator delete any stored validator, so such a body is never resumed.
std::optional<std::string> resumeValidator(const platform::net::Response& response) {
    if (auto etag = response.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
    if (auto lastModified = response.value("Last-Modified")) return lastModified;
    return std::nullopt;
}

// Lowers each byte with std::tolower so header values and listed digests compare regardless of
// case.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The validator text, trimmed; absent when the file is missing, unreadable or not UTF-8 text.
std::optional<std::string> readValidator(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buffer.str();
    if (text.size() > 4096) return std::nullopt;  // no validator is this long
    // A NUL byte marks the file as not text, so it yields no validator and the partial beside it
    // is cleared.
    for (unsigned char c : text) {
        if (c == 0) return std::nullopt;
    }
    // Trims both ends, e.g. " \"abc\"\n" gives "\"abc\""; a file of only blanks gives "", which
    // the caller treats as unusable and clears the partial.
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    auto end = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

// Only 429 and 503 throw here; other statuses return so the caller maps them. With a Retry-After
// of 30 the rate-limit error is wrapped in a RetryAfterHint carrying 30.0 seconds.
void throwForStatus(const platform::net::Response& response, const std::string& verb,
                    const std::string& label) {
    const int status = response.statusCode;
    if (status == 429 || status == 503) {
        auto error = DownloadError::rateLimited(
            status, "Rate limited while " + verb + " " + label + " (HTTP " + std::to_string(status) + ")");
        if (auto seconds = HFClient::retryAfter(response)) {
            throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *seconds);
        }
        throw error;
    }
}

// A listed digest that has not the digest's form can match no body, so it is refused before any
// transfer rather than retried; case does not matter.
void requireDigestForm(const std::string& listed, std::size_t digits, const std::string& what,
                       const std::string& path) {
    // E.g. a 63-character SHA-256 fails with "gives 63 characters for its SHA-256, not 64
    // hexadecimal digits"; uppercase hex passes.
    const bool wellFormed = listed.size() == digits && std::all_of(listed.begin(), listed.end(), [](char c) {
                                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                            });
    if (!wellFormed) {
        throw DownloadError::downloadFailed(
            path, Error("the listing gives " + std::to_string(listed.size()) + " characters for its " + what +
                        ", not " + std::to_string(digits) + " hexadecimal digits"));
    }
}

// The listing's SHA-256 against the file's; a mismatch is a failed transfer like a short body.
void checkSHA256(const std::filesystem::path& file, const std::string& listed, const std::string& path) {
    // The listed value is lowered so a listing written in uppercase still compares.
    const std::string expected = lowered(listed);
    const auto actual = platform::crypto::fileDigestHex(file, platform::crypto::Digest::Algorithm::sha256);
    if (!actual) throw DownloadError::invalidArtifact(path, "cannot read the file to check its SHA-256");
    if (*actual != expected) {
        throw DownloadError::invalidArtifact(
            path, "SHA-256 mismatch (listed " + expected + ", got " + *actual + ")");
    }
}

// A file outside large-file storage is named by its git blob id; small files (descriptions,
// vocabularies, parameters) decide how a model behaves as much as its weights.
void checkGitBlob(const std::filesystem::path& file, const std::string& listed, const std::string& path) {
    const std::string expected = lowered(listed);
    const auto actual = platform::crypto::gitBlobSha1HexOfFile(file);
    if (!actual) throw DownloadError::invalidArtifact(path, "cannot read the file to check its git blob id");
    if (*actual != expected) {
        throw DownloadError::invalidArtifact(
            path, "git blob id mismatch (listed " + expected + ", got " + *actual + ")");
    }
}

}  // namespace

std::filesystem::path FileDownloader::partialFile(const std::filesystem::path& destination) {
    static constexpr std::string_view validatorSuffix = ".etag";
    // The name is fitted with the longer suffix ".partial.etag" so the validator's name fits too,
    // then the 5-character ".etag" is cut: "model.bin" becomes "model.bin.partial.etag", then
    // "model.bin.partial".
    std::string name = platform::system::fittedFileName("", destination.filename().string(), ".partial.etag");
    name.resize(name.size() - validatorSuffix.size());
    return destination.parent_path() / name;
}

std::filesystem::path FileDownloader::validatorFile(const std::filesystem::path& partialFile) {
    return std::filesystem::path(partialFile.string() + ".etag");
}

void FileDownloader::validateDownloadedArtifact(const std::filesystem::path& file,
                                                const platform::net::Response* response,
                                                const std::string& path, std::int64_t expectedSize) {
    // The Content-Type check runs only with a response; a complete file found on disk is checked
    // with nullptr and skips it.
    if (response != nullptr) {
        if (auto type = response->value("Content-Type")) {
            std::string value = lowered(*type);
            if (value.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + value);
            }
        }
    }
    std::int64_t size = fileSize(file);
    if (size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    // Reads at most 512 bytes and shrinks head to what was read; if the file cannot be opened the
    // HTML sniff is skipped.
    if (std::ifstream in(file, std::ios::binary); in) {
        std::string head(512, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (HFClient::looksLikeHTML(head))
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    // The size must match only when the listing gives one (1 or more).
    if (expectedSize >= 1 && size != expectedSize) {
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
    }
}

std::filesystem::path FileDownloader::download(
    const platform::net::Request& request, const std::string& path, const Expectation& expected,
    const std::optional<std::filesystem::path>& partialFileURL, const ByteProgressCallback& onProgress,
    int maxAttempts, double minBackoff, const DownloadConfig& config,
    const std::optional<platform::net::SessionConfiguration>& configuration, std::stop_token stop) {
    // The partial path is fixed once for every attempt of this call; a fresh temporary name cannot
    // match an earlier call, so resuming then happens only between attempts.
    const std::filesystem::path partial =
        partialFileURL ? *partialFileURL
                       : std::filesystem::temp_directory_path() / (AtomicFile::randomUUID() + ".partial");
    const std::filesystem::path validator = validatorFile(partial);
    // Digest forms are checked once, before any retry, so a malformed listing fails at once.
    if (expected.sha256) requireDigestForm(*expected.sha256, 64, "SHA-256", path);
    if (expected.gitBlobSha1) requireDigestForm(*expected.gitBlobSha1, 40, "git blob id", path);
    const std::int64_t expectedSize = expected.size;
    // E.g. size 1000 bounds the body at 1000 bytes; size -1 with maxBytes -1 gives -1, which
    // streamDownload treats as no bound.
    const std::int64_t byteLimit = expectedSize >= 1 ? expectedSize : expected.maxBytes;
    // The checks a finished file must pass; a file that fails them is removed with its validator.
    const auto checkFile = [&](const platform::net::Response* response) {
        // Only DownloadError clears the files; any other exception leaves the partial for a later
        // attempt.
        try {
            validateDownloadedArtifact(partial, response, path, expectedSize);
            if (expected.sha256) checkSHA256(partial, *expected.sha256, path);
            if (expected.gitBlobSha1) checkGitBlob(partial, *expected.gitBlobSha1, path);
        } catch (const DownloadError&) {
            clearPartialDownload(partial);
            throw;
        }
    };

    std::function<std::filesystem::path(int)> attemptBody = [&](int attempt) -> std::filesystem::path {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
        platform::net::Request copy = request;
        std::int64_t size = fileSize(partial);
        std::int64_t resumeOffset = 0;

        // Without a readable validator, bytes on disk cannot be proven to match the server's
        // content, so they are cleared and fetched again.
        auto storedValidator = readValidator(validator);
        if (!storedValidator) {
            if (size >= 1) clearPartialDownload(partial);
        } else if (size < 1) {
            // nothing on disk to resume
        } else if (storedValidator->empty()) {
            clearPartialDownload(partial);
        } else if (expectedSize >= 1 && size >= expectedSize) {
            try {
                checkFile(nullptr);
                std::error_code ignored;
                std::filesystem::remove(validator, ignored);
                return partial;
            } catch (const DownloadError&) {
                // cleared: fetched again from the start
            }
        } else {
            // E.g. 4000 bytes on disk sends "bytes=4000-"; if the content changed, If-Range makes
            // the server answer 200 with the whole body, which streamDownload rewrites rather than
            // appends.
            copy.setValue("bytes=" + std::to_string(size) + "-", "Range");
            copy.setValue(*storedValidator, "If-Range");
            fileDownloaderLogger().info("Resuming " + path + " from byte " + std::to_string(size) +
                                        " (attempt " + std::to_string(attempt) + ")");
            resumeOffset = size;
        }

        auto writeValidator = [&validator](const platform::net::Response& response) {
            // A 206 continues the content the stored validator already names, so only a full
            // success writes one; a failed write is ignored so the transfer goes on.
            if (response.statusCode == 206 || !response.isSuccess()) return;
            std::error_code ignored;
            if (auto value = resumeValidator(response)) {
                try {
                    AtomicFile::write(validator, *value);
                } catch (const std::exception&) {
                }
            } else {
                // A full body with no usable validator must not be resumed, so the stored one is
                // removed.
                std::filesystem::remove(validator, ignored);
            }
        };

        platform::net::Response response;
        try {
            response =
                streamDownload(copy, partial, resumeOffset, path, config.minStallBytes, config.stallWindow,
                               byteLimit, configuration, onProgress, writeValidator, stop);
        } catch (const BodyTooLong&) {
            // Nothing of a body that broke its bound is kept, or a later attempt would take it for the file.
            clearPartialDownload(partial);
            // With a listed size an overlong body is a bad artifact; otherwise BodyTooLong reaches
            // the caller unchanged.
            if (expectedSize >= 1) {
                throw DownloadError::invalidArtifact(
                    path, "body longer than the listed " + std::to_string(expectedSize) + " bytes");
            }
            throw;  // the caller's bound, not a fault of this transfer
        }
        const int status = response.statusCode;
        // Runs before the generic range check so 429 and 503 become rate-limit errors with any
        // retry hint.
        throwForStatus(response, "downloading", path);
        // 416 means the Range start lies past the server's content; clearing the partial makes the
        // next attempt start at byte 0.
        if (status == 416) {
            clearPartialDownload(partial);
            throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        if (status < 200 || status > 299) {
            throw DownloadError::downloadFailed(path, DomainError(DomainError::httpDomain, status));
        }
        checkFile(&response);
        std::error_code ignored;
        // The returned file is whole; removing its validator keeps a later call from treating it
        // as a resumable partial.
        std::filesystem::remove(validator, ignored);
        return partial;
    };
    return RetryPolicy::withRetry<std::filesystem::path>(path, maxAttempts, minBackoff,
                                                         fileDownloaderLogger(), attemptBody, stop);
}

std::string FileDownloader::fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                      double minBackoff,
                                      const std::optional<platform::net::SessionConfiguration>& configuration,
                                      std::stop_token stop) {
    // authorize adds the token only when the URL's origin is the hub's.
    platform::net::Request request(url, 1800);
    HFClient::authorize(request);
    std::optional<platform::net::Session> ownSession;
    // A given configuration gets a session of its own for this call; otherwise the shared hub
    // session is used.
    if (configuration) ownSession.emplace(*configuration);
    platform::net::Session& session = ownSession ? *ownSession : HFClient::session();

    // Applies the download's HTML and emptiness checks to the in-memory body; there is no resume,
    // size or digest check.
    std::function<std::string(int)> attemptBody = [&](int) -> std::string {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
        auto result = session.data(request, stop);
        throwForStatus(result.response, "fetching", description);
        const int status = result.response.statusCode;
        if (status < 200 || status > 299) {
            throw DownloadError::downloadFailed(description, DomainError(DomainError::httpDomain, status));
        }
        if (auto type = result.response.value("Content-Type")) {
            std::string value = lowered(*type);
            if (value.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + value);
            }
        }
        if (result.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(result.body)) {
            throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        }
        return std::move(result.body);
    };
    return RetryPolicy::withRetry<std::string>(description, maxAttempts, minBackoff, fileDownloaderLogger(),
                                               attemptBody, stop);
}

}  // namespace vocalith
