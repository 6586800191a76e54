/*
 * Runs an HTTP server on a loopback port that answers two kinds of request: folder listings at
 * /api/models/<repo>/tree/<revision>[/folder], paged with a cursor and a Link header, and file
 * downloads at /<repo>/resolve/<revision>/<path>, with single byte ranges and If-Range. Tests
 * register files with real content or with generated content, custom routes, and faults queued per
 * path. Every request is recorded under `Impl::mutex`, which guards all shared state. Body
 * providers run on the server's worker threads and check `stopping`, so the destructor can end
 * long or stalled bodies.
 */
#include "Support/Hub/TestHub.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Platform/Crypto/Digest.hpp"

namespace quillet::test {

namespace {

constexpr std::size_t kPatternPeriod = 65521;  // prime, so the pattern never lines up with buffer sizes
// Largest single write to a sink, and also the slack added past one period, so any slice of up to
// kChunk bytes that starts in the first period is contiguous.
constexpr std::size_t kChunk = 1 << 20;

// Built once: a table of kPatternPeriod bytes repeated until it covers a period plus kChunk, so
// the pattern byte at absolute offset o is buffer[o % kPatternPeriod], and up to kChunk bytes can
// be read from there in one piece.
const std::string& patternBuffer() {
    static const std::string buffer = [] {
        std::string table(kPatternPeriod, '\0');
        for (std::size_t i = 0; i < kPatternPeriod; ++i)
            table[i] = static_cast<char>((i * 131 + (i >> 8) * 17 + 7) & 0xff);
        std::string repeated;
        repeated.reserve(kPatternPeriod + kChunk);
        while (repeated.size() < kPatternPeriod + kChunk) repeated += table;
        return repeated;
    }();
    return buffer;
}

// Splits on '/' and drops empty segments, so "/a//b/" gives {"a", "b"}, and "" or "/" gives an
// empty vector.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Joins parts[from..] with '/', and gives "" when `from` is at or past the end; it rebuilds the
// folder or file path after the fixed leading segments.
std::string joinParts(const std::vector<std::string>& parts, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) text += '/';
        text += parts[i];
    }
    return text;
}

// Shuts down the connections this process accepted on `port` (its own end of them, found by local port):
// the server library waits out a kept-alive connection's idle time before it stops, and clients keep
// their connections for reuse.
void dropAcceptedConnections(int port) {
    std::error_code error;
    // The error_code overload means an unreadable /proc/self/fd produces an empty loop instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        // Names that don't parse as numbers leave fd at -1 and are skipped.
        std::from_chars(name.data(), name.data() + name.size(), fd);
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // Keeps only connected IPv4 sockets whose local port is the hub's. The listener has that
        // port but no peer, so `getpeername` fails and the listener is left alone. Client sockets
        // in this process have their own ephemeral local ports and are skipped too.
        if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            continue;
        }
        ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace

// Base of the factories that set a status. In `handle`, a fault with a nonzero status replaces the
// whole response, ahead of routes, listings and files.
HubFault HubFault::statusCode(int status, std::string body, std::string contentType) {
    HubFault fault;
    fault.status = status;
    fault.body = std::move(body);
    fault.contentType = std::move(contentType);
    return fault;
}

// `retryAfter` is sent verbatim when it is present, and the header is omitted when it is absent.
HubFault HubFault::rateLimited(int status, std::optional<std::string> retryAfter) {
    HubFault fault = statusCode(status, "{\"error\":\"rate limited\"}", "application/json");
    if (retryAfter) fault.headers.emplace_back("Retry-After", *retryAfter);
    return fault;
}

HubFault HubFault::htmlPage(int status) {
    return statusCode(status,
                      "<!DOCTYPE html>\n<html><head><title>Error</title></head><body>Busy</body></html>\n",
                      "text/html; charset=utf-8");
}

// Status stays 0, so this fault is not answered in `handle`. It is passed on and applied while a
// listing or file body streams, like the other pacing factories below.
HubFault HubFault::stall(std::uint64_t afterBytes) {
    HubFault fault;
    fault.stallAfterBytes = afterBytes;
    return fault;
}

HubFault HubFault::truncate(std::uint64_t afterBytes) {
    HubFault fault;
    fault.truncateAfterBytes = afterBytes;
    return fault;
}

HubFault HubFault::slow(std::uint64_t bytesPerSecond) {
    HubFault fault;
    fault.bytesPerSecond = bytesPerSecond;
    return fault;
}

// Adds `extraBytes` past the range end, so the body carries more bytes than the Content-Range
// says. With `withoutLength`, the body is sent chunked with no Content-Length.
HubFault HubFault::overlong(std::uint64_t extraBytes, bool withoutLength) {
    HubFault fault;
    fault.extraBytes = extraBytes;
    fault.withoutLength = withoutLength;
    return fault;
}

// With status 0, this makes a file download endless. If a status is set on the returned fault,
// `handle` instead sends an endless error page.
HubFault HubFault::endlessBody() {
    HubFault fault;
    fault.endless = true;
    return fault;
}

// Returns *this so it can be chained onto a factory's result.
HubFault& HubFault::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Compares names without regard to case and returns the first header that matches.
std::optional<std::string> TestHub::RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(a) == std::tolower(b);
            })) {
            return value;
        }
    }
    return std::nullopt;
}

// Copies from the pre-repeated buffer in steps of at most kChunk, each starting at (offset +
// copied) % period. For example, offset 65520 with count 3 reads buffer[65520..65523), which is
// contiguous because the buffer runs past one period. Callers can use it to predict the bytes of a
// generated file or an overlong tail.
std::string TestHub::patternBytes(std::uint64_t offset, std::size_t count) {
    std::string out;
    out.reserve(count);
    const std::string& buffer = patternBuffer();
    while (out.size() < count) {
        std::size_t start = static_cast<std::size_t>((offset + out.size()) % kPatternPeriod);
        std::size_t n = std::min(count - out.size(), kChunk);
        out.append(buffer, start, n);
    }
    return out;
}

// Owns the server, its thread and the state the tests configure. Every member declared after
// `mutex` is read or written only while it is held.
struct TestHub::Impl {
    struct FileEntry {
        std::shared_ptr<const std::string> content;  // null for generated files
        std::uint64_t size = 0;
        FileOptions options;
        std::string etag;
        std::optional<std::string> sha256;
        std::optional<std::string> sha1;

        // For example, etag abc gives "abc", or W/"abc" when weakETag is set.
        std::string etagHeader() const { return (options.weakETag ? "W/\"" : "\"") + etag + "\""; }
    };
    using Repository = std::map<std::string, FileEntry>;  // by path

    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Set first in the destructor. Content providers poll it so that stalled, slow or endless
    // bodies return false and release their worker threads.
    std::atomic<bool> stopping{false};
    // Set when `listen_after_bind` returns, including when it fails, so the constructor's wait
    // loop also ends then.
    std::atomic<bool> listenEnded{false};

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Repository> repositories;  // (repo, revision)
    std::size_t pageSize = 1000;
    std::map<std::string, std::function<RawResponse(const RecordedRequest&)>> routes;
    // A FIFO per request path; each request to that path consumes the front fault, whatever kind
    // it is.
    std::map<std::string, std::deque<Fault>> faults;
    std::vector<RecordedRequest> requests;
    std::set<int> clientPorts;  // one per connection: every connection comes from a port of its own

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Records the request, then under the lock pops at most one fault and copies the route. The
    // lock is released before anything is served, so a route handler can call the hub's locking
    // methods without deadlocking. Precedence: a fault with a status, then a route, then a
    // listing, then a file, then a 404.
    void handle(const httplib::Request& req, httplib::Response& res) {
        // The hub applies ranges itself (If-Range, lying faults); keep the server library out of it.
        const_cast<httplib::Request&>(req).ranges.clear();

        RecordedRequest record;
        record.method = req.method;
        record.target = req.target;
        std::string target = req.target;
        if (target.starts_with("http://") || target.starts_with("https://")) {
            auto slash = target.find('/', target.find("//") + 2);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
        auto q = target.find('?');
        record.path = target.substr(0, q);
        record.query = q == std::string::npos ? "" : target.substr(q + 1);
        for (const auto& [key, value] : req.headers) record.headers.emplace_back(key, value);

        std::optional<Fault> fault;
        std::function<RawResponse(const RecordedRequest&)> route;
        {
            std::lock_guard lock(mutex);
            requests.push_back(record);
            clientPorts.insert(req.remote_port);
            if (auto it = faults.find(record.path); it != faults.end() && !it->second.empty()) {
                fault = it->second.front();
                it->second.pop_front();
            }
            if (auto it = routes.find(record.path); it != routes.end()) route = it->second;
        }

        // A status-0 fault skips this branch and any route check is skipped only by a status
        // fault. The status-0 fault is passed to serveListing or serveFile as pacing behaviour.
        if (fault && fault->status != 0) {
            res.status = fault->status;
            for (const auto& [name, value] : fault->headers) res.set_header(name, value);
            // This provider never calls `done`, so the page ends only when the hub stops or a
            // write fails.
            if (fault->endless) {
                // An error page that never ends while the client reads.
                res.set_chunked_content_provider(
                    fault->contentType.c_str(), [this](std::size_t offset, httplib::DataSink& sink) {
                        if (stopping) return false;
                        const std::string& buffer = patternBuffer();
                        return sink.write(buffer.data() + offset % kPatternPeriod, kChunk);
                    });
                return;
            }
            res.set_content(fault->body, fault->contentType.c_str());
            return;
        }
        if (route) {
            RawResponse raw = route(record);
            res.status = raw.status;
            for (const auto& [name, value] : raw.headers) res.set_header(name, value);
            res.set_content(raw.body, raw.contentType.c_str());
            return;
        }

        // Listing paths need at least six segments, with the repo taken as the two segments after
        // "models". Downloads need "resolve" as the third segment: "/org/m/resolve/main/a/b.bin"
        // gives repo "org/m", revision "main", path "a/b.bin".
        auto parts = splitPath(record.path);
        if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree") {
            serveListing(parts[2] + "/" + parts[3], parts[5], joinParts(parts, 6), record, fault, res);
            return;
        }
        if (parts.size() >= 5 && parts[2] == "resolve") {
            serveFile(parts[0] + "/" + parts[1], parts[3], joinParts(parts, 4), req, fault, res);
            return;
        }
        res.status = 404;
        res.set_content("{\"error\":\"Not Found\"}", "application/json");
    }

    // Collects entries under the lock. An unknown repo/revision pair or a non-root folder with
    // nothing under it gets a 404, while an empty root gives "[]". Then it slices one page by
    // cursor.
    void serveListing(const std::string& repo, const std::string& revision, const std::string& folder,
                      const RecordedRequest& record, const std::optional<Fault>& fault,
                      httplib::Response& res) {
        nlohmann::json page = nlohmann::json::array();
        std::optional<std::string> link;
        {
            std::lock_guard lock(mutex);
            auto it = repositories.find({repo, revision});
            if (it == repositories.end()) {
                res.status = 404;
                res.set_content("{\"error\":\"Repository not found\"}", "application/json");
                return;
            }
            std::map<std::string, nlohmann::json> entries;  // by path, so pages are stable
            // The trailing slash makes folder "a" match "a/x" but not "ab/x".
            std::string prefix = folder.empty() ? "" : folder + "/";
            // "recursive=true" lists every file below the folder (with the folders on the way), as the hub
            // does.
            const bool recursive = record.query.find("recursive=true") != std::string::npos;
            // Without recursion, a file directly in the folder becomes a file entry, and a deeper
            // file contributes one directory entry for its first segment, deduplicated by the map.
            // With recursion, every directory between the folder and the file is listed too. For
            // path "x/y/z.bin" under the root, recursion gives "x", "x/y" and "x/y/z.bin", while
            // plain listing gives only "x".
            for (const auto& [path, file] : it->second) {
                if (path.rfind(prefix, 0) != 0) continue;
                std::string rest = path.substr(prefix.size());
                auto slash = rest.find('/');
                if (recursive) {
                    for (auto inner = rest.find('/'); inner != std::string::npos;
                         inner = rest.find('/', inner + 1)) {
                        std::string dir = prefix + rest.substr(0, inner);
                        // A directory's oid is the SHA-1 of its path, so it stays the same across
                        // pages and calls.
                        entries[dir] = {{"type", "directory"},
                                        {"oid", platform::crypto::sha1Hex(dir)},
                                        {"size", 0},
                                        {"path", dir}};
                    }
                    slash = std::string::npos;
                }
                if (slash != std::string::npos) {
                    std::string dir = prefix + rest.substr(0, slash);
                    entries[dir] = {{"type", "directory"},
                                    {"oid", platform::crypto::sha1Hex(dir)},
                                    {"size", 0},
                                    {"path", dir}};
                    continue;
                }
                nlohmann::json entry = {{"type", "file"}, {"path", path}};
                // `listedSize` lets the listing report a size that differs from the bytes actually
                // served.
                entry["size"] =
                    file.options.listedSize ? *file.options.listedSize : static_cast<std::int64_t>(file.size);
                // Generated files have no sha1, so they never get a top-level oid.
                if (file.sha1 && file.options.listedId) entry["oid"] = *file.sha1;
                // The lfs block needs a sha256, so generated files without `listedSha256` have
                // none. With `listedId` off, the block keeps its sizes but loses its oid.
                if (file.options.lfs && file.sha256) {
                    entry["lfs"] = {{"oid", *file.sha256}, {"size", file.size}, {"pointerSize", 134}};
                    if (!file.options.listedId) entry["lfs"].erase("oid");
                }
                entries[path] = entry;
            }
            if (entries.empty() && !folder.empty()) {
                res.status = 404;
                res.set_content("{\"error\":\"Entry not found\"}", "application/json");
                return;
            }
            // The cursor is an index into the path-sorted entries. It is only recognised as a
            // whole parameter, at the start of the query or after '&'.
            std::size_t cursor = 0;
            if (auto at = record.query.find("cursor=");
                at != std::string::npos && (at == 0 || record.query[at - 1] == '&'))
                cursor = std::stoul(record.query.substr(at + 7));
            std::size_t index = 0;
            for (const auto& [path, entry] : entries) {
                if (index >= cursor && index < cursor + pageSize) page.push_back(entry);
                ++index;
            }
            // With 2500 entries and pageSize 1000, cursor 0 links to 1000, cursor 1000 links to
            // 2000, and cursor 2000 gets no link. The next URL carries only recursive and cursor.
            if (cursor + pageSize < entries.size()) {
                link = "<" + baseURL() + record.path + "?" + (recursive ? "recursive=true&" : "") +
                       "cursor=" + std::to_string(cursor + pageSize) + ">; rel=\"next\"";
            }
        }
        res.status = 200;
        if (link) res.set_header("Link", *link);
        // Only stall and slow faults affect listings. Truncate, overlong and endless faults are
        // ignored here.
        if (fault && (fault->stallAfterBytes || fault->bytesPerSecond)) {
            servePacedPage(page.dump(), *fault, res);
            return;
        }
        res.set_content(page.dump(), "application/json");
    }

    // A listing page that goes silent after `stallAfterBytes` or trickles in at `bytesPerSecond`.
    void servePacedPage(std::string body, const Fault& fault, httplib::Response& res) {
        auto content = std::make_shared<const std::string>(std::move(body));
        const auto began = std::chrono::steady_clock::now();
        // The stall branch sends bytes only up to the stall offset, then waits up to 60 s while
        // the client is connected and the hub is running, then returns false to drop the
        // connection. The slow branch writes one byte per call, each due offset/rate seconds after
        // `began`: at 100 bytes/s, byte 250 is due at 2.5 s. The rate is clamped to at least 1 so
        // the division can't be by zero.
        const auto provide = [this, content, fault, began](std::size_t offset, std::size_t,
                                                           httplib::DataSink& sink) {
            if (fault.stallAfterBytes && offset >= *fault.stallAfterBytes) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!stopping && sink.is_writable() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return false;
            }
            std::size_t n = content->size() - offset;
            if (fault.stallAfterBytes) n = std::min<std::size_t>(n, *fault.stallAfterBytes - offset);
            if (fault.bytesPerSecond) {
                n = 1;
                const auto due =
                    began + std::chrono::microseconds(offset * 1000000 /
                                                      std::max<std::uint64_t>(*fault.bytesPerSecond, 1));
                while (!stopping && std::chrono::steady_clock::now() < due) {
                    if (!sink.is_writable()) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                if (stopping) return false;
            }
            return sink.write(content->data() + offset, n);
        };
        res.set_content_provider(content->size(), "application/json", provide);
    }

    void serveFile(const std::string& repo, const std::string& revision, const std::string& path,
                   const httplib::Request& req, const std::optional<Fault>& fault, httplib::Response& res) {
        // The entry is copied under the lock and served without it. The copy shares the content
        // buffer through the shared_ptr.
        FileEntry file;
        {
            std::lock_guard lock(mutex);
            auto it = repositories.find({repo, revision});
            auto found = it == repositories.end() ? nullptr : [&]() -> const FileEntry* {
                auto f = it->second.find(path);
                return f == it->second.end() ? nullptr : &f->second;
            }();
            if (found == nullptr) {
                res.status = 404;
                res.set_header("X-Error-Code", "EntryNotFound");
                res.set_content("Entry not found", "text/plain; charset=utf-8");
                return;
            }
            file = *found;
        }

        if (file.options.sendETag) res.set_header("ETag", file.etagHeader());
        if (file.options.lastModified) res.set_header("Last-Modified", *file.options.lastModified);
        res.set_header("Accept-Ranges", "bytes");
        if (fault) {
            for (const auto& [name, value] : fault->headers) res.set_header(name, value);
        }

        // Replaces the whole body with a 200, ignoring any Range header.
        if (fault && fault->bodyOverride) {
            res.status = 200;
            res.set_content(*fault->bodyOverride, file.options.contentType.c_str());
            return;
        }

        std::uint64_t start = 0;
        std::uint64_t end = file.size;  // exclusive
        bool partial = false;
        // Only the single form "bytes=first-[last]" is parsed. Suffix ranges such as "bytes=-500",
        // lists with ',', non-numbers and last < first all leave `parsed` false, and the full body
        // goes out with 200. "bytes=100-" runs to the end. "bytes=0-99" on a 50-byte file is
        // clamped to end 50.
        if (req.has_header("Range") && !(fault && fault->ignoreRange)) {
            std::string range = req.get_header_value("Range");
            bool validatorMatches = true;
            // Matches only the exact strong ETag as sent, or the exact Last-Modified text. A weak
            // ETag never matches. A mismatch serves the full body with 200.
            if (req.has_header("If-Range")) {
                std::string ifRange = req.get_header_value("If-Range");
                validatorMatches =
                    (file.options.sendETag && !file.options.weakETag && ifRange == file.etagHeader()) ||
                    (file.options.lastModified && ifRange == *file.options.lastModified);
            }
            std::uint64_t first = 0, last = 0;
            bool hasLast = false, parsed = false;
            if (range.starts_with("bytes=")) {
                std::string rangeSet = range.substr(6);
                auto dash = rangeSet.find('-');
                if (dash != std::string::npos && dash > 0 && rangeSet.find(',') == std::string::npos) {
                    try {
                        first = std::stoull(rangeSet.substr(0, dash));
                        if (dash + 1 < rangeSet.size()) {
                            last = std::stoull(rangeSet.substr(dash + 1));
                            hasLast = true;
                        }
                        parsed = !hasLast || last >= first;
                    } catch (const std::exception&) {
                        parsed = false;
                    }
                }
            }
            if (parsed && validatorMatches) {
                if (first >= file.size) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
                    res.set_content("", "text/plain");
                    return;
                }
                start = first;
                end = hasLast ? std::min(last + 1, file.size) : file.size;
                partial = true;
            }
        }
        // Moves the start of both the advertised range and the served bytes, while `end` stays the
        // same.
        if (partial && fault && fault->contentRangeStart) start = *fault->contentRangeStart;

        res.status = partial ? 206 : 200;
        if (partial) {
            res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) +
                                                "/" + std::to_string(file.size));
        }
        Fault behaviour = fault.value_or(Fault{});
        // Bytes past the file's end (an overlong or endless body) continue the pattern.
        const std::uint64_t length = behaviour.endless ? std::numeric_limits<std::uint64_t>::max()
                                                       : end - start + behaviour.extraBytes;
        // A zero-byte file without extra bytes gets an empty body and no provider.
        if (length == 0) {
            res.set_content("", file.options.contentType.c_str());
            return;
        }
        auto content = file.content;
        auto began = std::chrono::steady_clock::now();
        // `offset` counts from the body's start, and `start + offset` is the offset in the file.
        // Truncation returns false at its offset, which drops the connection. A stall behaves as
        // in servePacedPage. A slow rate writes at most rate/50+1 bytes per call, each due
        // offset/rate seconds in: at 1000 bytes/s, 21 bytes per write, and offset 210 is due at
        // 210 ms. Bytes past the stored content, or all bytes of a generated file, come from the
        // pattern at the same file offset.
        auto provide = [this, content, start, length, behaviour, began](
                           std::size_t offset, std::size_t available, httplib::DataSink& sink) {
            if (stopping) return false;
            std::uint64_t limit = std::min<std::uint64_t>(available, length - offset);
            if (behaviour.truncateAfterBytes) {
                if (offset >= *behaviour.truncateAfterBytes) return false;  // drops the connection mid-body
                limit = std::min<std::uint64_t>(limit, *behaviour.truncateAfterBytes - offset);
            }
            if (behaviour.stallAfterBytes) {
                if (offset >= *behaviour.stallAfterBytes) {
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (!stopping && sink.is_writable() && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    return false;
                }
                limit = std::min<std::uint64_t>(limit, *behaviour.stallAfterBytes - offset);
            }
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kChunk));
            if (behaviour.bytesPerSecond) {
                std::uint64_t rate = std::max<std::uint64_t>(*behaviour.bytesPerSecond, 1);
                n = static_cast<std::size_t>(
                    std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, rate / 50 + 1)));
                // Wait until this chunk is due at the requested rate.
                auto due = began + std::chrono::microseconds(offset * 1000000 / rate);
                while (!stopping && std::chrono::steady_clock::now() < due) {
                    if (!sink.is_writable()) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                if (stopping) return false;
            }
            std::uint64_t fileOffset = start + offset;
            if (content && fileOffset < content->size()) {
                // Clipped at the content's end, so one write never mixes stored bytes with pattern
                // bytes.
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, content->size() - fileOffset));
                return sink.write(content->data() + fileOffset, n);
            }
            const std::string& buffer = patternBuffer();
            return sink.write(buffer.data() + fileOffset % kPatternPeriod, n);
        };
        // Chunked transfer, with no Content-Length. The wrapper calls `done` once `length` bytes
        // are out, which never happens for an endless body. Otherwise Content-Length is `length`,
        // which includes any extra bytes.
        if (behaviour.endless || behaviour.withoutLength) {
            res.set_chunked_content_provider(file.options.contentType.c_str(), [provide, length](
                                                                                   std::size_t offset,
                                                                                   httplib::DataSink& sink) {
                if (offset >= length) {
                    sink.done();
                    return true;
                }
                return provide(
                    offset, static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, kChunk)), sink);
            });
        } else {
            res.set_content_provider(static_cast<std::size_t>(length), file.options.contentType.c_str(),
                                     provide);
        }
    }
};

// Sets up the server, binds a free loopback port, and starts listening on its own thread before
// returning.
TestHub::TestHub() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    // A pool of 16 lets that many requests be served at once, including stalled or slow ones.
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    impl->server.set_keep_alive_max_count(1000);
    // A reused connection would otherwise hold a body's last small write back until the client's delayed
    // acknowledgement (Nagle's algorithm).
    impl->server.set_tcp_nodelay(true);
    // Only GET is registered, and every GET path goes to `handle`.
    impl->server.Get(".*",
                     [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("test hub: cannot bind a port on 127.0.0.1");
    impl->thread = std::thread([impl] {
        impl->server.listen_after_bind();
        impl->listenEnded = true;
    });
    // stop() is ignored until the server runs, so a hub destroyed at once must not race its start.
    while (!impl->server.is_running() && !impl->listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `stopping` is set first so providers blocked in stall or pacing loops return. Idle kept-alive
// connections are then shut down so the server's stop doesn't wait them out before the listening
// thread is joined.
TestHub::~TestHub() {
    impl_->stopping = true;
    impl_->server.stop();
    dropAcceptedConnections(impl_->port);
    if (impl_->thread.joinable()) impl_->thread.join();
}

int TestHub::port() const {
    return impl_->port;
}
// Counts distinct client ports seen since construction or the last clearRequests.
std::size_t TestHub::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clientPorts.size();
}
std::string TestHub::baseURL() const {
    return impl_->baseURL();
}

// The sha1 is the git blob id, computed over "blob <size>\0" plus the content. The ETag defaults
// to the sha256 unless options.etag is set. A file at the same repo, revision and path is
// replaced.
void TestHub::addFile(const std::string& repo, const std::string& path, std::string content,
                      FileOptions options, const std::string& revision) {
    Impl::FileEntry entry;
    entry.size = content.size();
    entry.sha256 = platform::crypto::sha256Hex(content);
    entry.sha1 =
        platform::crypto::sha1Hex("blob " + std::to_string(content.size()) + std::string(1, '\0') + content);
    entry.etag = options.etag.value_or(*entry.sha256);
    entry.content = std::make_shared<const std::string>(std::move(content));
    entry.options = std::move(options);
    std::lock_guard lock(impl_->mutex);
    impl_->repositories[{repo, revision}][path] = std::move(entry);
}

// A generated file has no content, so all of its bytes come from the pattern. It has no sha1, so
// it is never listed with an oid. Its sha256 comes only from `listedSha256`, and its ETag defaults
// to "generated-<size>".
void TestHub::addGeneratedFile(const std::string& repo, const std::string& path, std::uint64_t size,
                               FileOptions options, const std::string& revision) {
    Impl::FileEntry entry;
    entry.size = size;
    entry.sha256 = options.listedSha256;
    entry.etag = options.etag.value_or("generated-" + std::to_string(size));
    entry.options = std::move(options);
    std::lock_guard lock(impl_->mutex);
    impl_->repositories[{repo, revision}][path] = std::move(entry);
}

// Clamped to at least 1 so each page advances the cursor.
void TestHub::setPageSize(std::size_t entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->pageSize = std::max<std::size_t>(entries, 1);
}

void TestHub::setRoute(const std::string& path, std::function<RawResponse(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(handler);
}

// Queues `times` copies of the fault, and nothing when `times` is zero or negative.
void TestHub::addFault(const std::string& path, Fault fault, int times) {
    std::lock_guard lock(impl_->mutex);
    for (int i = 0; i < times; ++i) impl_->faults[path].push_back(fault);
}

std::vector<TestHub::RecordedRequest> TestHub::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<TestHub::RecordedRequest> TestHub::requestsFor(std::string_view path) const {
    std::vector<RecordedRequest> matching;
    std::lock_guard lock(impl_->mutex);
    for (const auto& request : impl_->requests) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

// Also clears the client ports, so connectionCount starts again from zero.
void TestHub::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    impl_->clientPorts.clear();
}

// Builds the form that `handle` dispatches to listings, which expects a two-segment repo: ("o/m",
// "main", "") gives "/api/models/o/m/tree/main".
std::string TestHub::listingPath(const std::string& repo, const std::string& revision,
                                 const std::string& folder) {
    return "/api/models/" + repo + "/tree/" + revision + (folder.empty() ? "" : "/" + folder);
}

// For example, ("o/m", "main", "w.bin") gives "/o/m/resolve/main/w.bin".
std::string TestHub::resolvePath(const std::string& repo, const std::string& revision,
                                 const std::string& file) {
    return "/" + repo + "/resolve/" + revision + "/" + file;
}

std::string TestHub::resolveURL(const std::string& repo, const std::string& file,
                                const std::string& revision) const {
    return baseURL() + resolvePath(repo, revision, file);
}

}  // namespace quillet::test
