#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::test {

struct HubFileOptions {
    std::optional<std::string> etag;          // without quotes; default derived from the content
    std::optional<std::string> lastModified;  // sent as Last-Modified when set
    bool weakETag = false;                    // send the ETag as W/"..."
    bool sendETag = true;
    std::string contentType = "application/octet-stream";
    bool lfs = true;                          // listed with an "lfs" object (SHA-256) or a git oid (SHA-1)
    bool listedId = true;                     // false: no "oid", neither at the top nor in the "lfs" object
    std::optional<std::string> listedSha256;  // listed identity of generated files (not computed for them)
    std::optional<std::int64_t> listedSize;   // listed size when it should differ from the real one
};

// Replaces the normal answer of the test hub for one request.
struct HubFault {
    int status = 0;  // non-zero: answer this status with `body` instead of the file or listing
    std::string body;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t>
        stallAfterBytes;  // send this much of the body, then go silent (files, listings)
    std::optional<std::uint64_t> truncateAfterBytes;  // send this much, then close the connection
    std::optional<std::uint64_t> bytesPerSecond;      // throttle the body (files, listings)
    bool ignoreRange = false;                         // answer 200 with the whole file
    std::optional<std::uint64_t> contentRangeStart;   // answer a resume with a 206 that starts here
    std::optional<std::string> bodyOverride;          // serve these bytes with the file's headers
    std::uint64_t extraBytes = 0;                     // send this many bytes past the file's end
    bool withoutLength = false;  // chunked body: no Content-Length to judge it by up front
    bool endless = false;        // chunked body that never ends while the client reads (also with `status`)

    static HubFault statusCode(int status, std::string body = {}, std::string contentType = "text/plain");
    static HubFault rateLimited(int status, std::optional<std::string> retryAfter);
    static HubFault htmlPage(int status);
    static HubFault stall(std::uint64_t afterBytes);
    static HubFault truncate(std::uint64_t afterBytes);
    static HubFault slow(std::uint64_t bytesPerSecond);
    // The file followed by `extraBytes` more: a body longer than the listing says.
    static HubFault overlong(std::uint64_t extraBytes, bool withoutLength = false);
    static HubFault endlessBody();
    HubFault& withHeader(std::string name, std::string value);
};

// A model hub on 127.0.0.1 (a free port), served from a thread of its own while the object lives.
//
// It serves repository tree listings  GET /api/models/<owner>/<name>/tree/<revision>[/<folder>]
// (paged through "Link: <...>; rel="next"" when more entries than the page size) and files
// GET /<owner>/<name>/resolve/<revision>/<path> with strong ETags, Range and If-Range. Faults can be queued
// per address path to play rate limits, error pages, slow, stalled, truncated, overlong and endless bodies.
// Requests whose target is an absolute URL (sent through a proxy) are answered as if they were addressed to
// the hub.
class TestHub {
  public:
    using FileOptions = HubFileOptions;
    using Fault = HubFault;

    struct RawResponse {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
    };

    struct RecordedRequest {
        std::string method;
        std::string target;  // as sent: path and query, or an absolute URL through a proxy
        std::string path;    // without query, scheme and host
        std::string query;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> header(std::string_view name) const;
    };

    TestHub();
    ~TestHub();
    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    int port() const;
    std::string baseURL() const;  // "http://127.0.0.1:<port>", no trailing slash

    void addFile(const std::string& repo, const std::string& path, std::string content,
                 FileOptions options = {}, const std::string& revision = "main");
    // A file of `size` deterministic bytes (patternBytes) generated on the fly: big files cost no memory.
    void addGeneratedFile(const std::string& repo, const std::string& path, std::uint64_t size,
                          FileOptions options = {}, const std::string& revision = "main");
    static std::string patternBytes(std::uint64_t offset, std::size_t count);

    // Listing entries per page (default 1000).
    void setPageSize(std::size_t entries);
    // Raw answer for an address path (without query); takes precedence over files and listings.
    void setRoute(const std::string& path, std::function<RawResponse(const RecordedRequest&)> handler);
    // The next `times` requests for the address path get the fault instead of their normal answer.
    void addFault(const std::string& path, Fault fault, int times = 1);

    std::vector<RecordedRequest> requests() const;
    // Connections the recorded requests came over (a client that reuses connections makes fewer than its
    // requests); cleared with the requests.
    std::size_t connectionCount() const;
    std::vector<RecordedRequest> requestsFor(std::string_view path) const;
    void clearRequests();

    static std::string listingPath(const std::string& repo, const std::string& revision,
                                   const std::string& folder = {});
    static std::string resolvePath(const std::string& repo, const std::string& revision,
                                   const std::string& file);
    std::string resolveURL(const std::string& repo, const std::string& file,
                           const std::string& revision = "main") const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::test
