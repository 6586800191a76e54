/*
 * Lists a hub repository's files at a revision by walking its tree API depth-first, one folder and
 * one page at a time. listTree hands a fresh Walk and result vector to the recursive listFolder.
 * listFolder asks the caller's FetchFunction for each page, checks that the page is a JSON array
 * of objects, and then either recurses into each folder the predicate admits or records each
 * admitted file with its size and content ID. Fixed limits on depth, pages per folder, total
 * pages, folders and files make an unbounded or looping listing fail. fetch builds the default
 * FetchFunction, which streams each page into a size-capped PageCollector while the watchdog queue
 * cuts the transfer on a shared deadline or a stall.
 */
#include "Vocalith/Shared/Download/HFTreeLister.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/PathSafety.hpp"
#include "Vocalith/Shared/Download/StreamingDownloadDelegate.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace vocalith {

namespace {

const AppLogger& hFTreeListerLogger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

// Returns -1 when the size is absent, non-numeric, too large or fractional, and -1 means unknown.
// For example 1024.0 gives 1024 and 1.5 gives -1. Negative integers pass through unchanged.
// ModelCache skips size checks for values below zero or not above zero.
std::int64_t entrySize(const nlohmann::json& entry) {
    auto it = entry.find("size");
    if (it == entry.end()) return -1;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value) : -1;
    }
    // Unsigned is tested first, so an unsigned value above the int64 maximum becomes -1 rather
    // than reaching this conversion.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        double value = it->get<double>();
        // ±9.2e18 lies inside the int64 range, so the cast below cannot overflow.
        if (std::isfinite(value) && value == std::floor(value) && value >= -9.2e18 && value <= 9.2e18) {
            return static_cast<std::int64_t>(value);
        }
    }
    return -1;
}

using Clock = std::chrono::steady_clock;

// One listing page in memory, its bytes counted for the stall check that runs on the watchdog queue.
struct PageCollector : platform::net::TransferDelegate {
    // Accumulates the page body. It never grows past maxPageBytes, because a chunk that would
    // overflow it is dropped rather than appended.
    std::string body;
    // Set when a chunk would overflow the cap. fetch tests it before the transfer error that the
    // cancel produces.
    bool exceeded = false;
    std::shared_ptr<platform::net::TransferHandle> handle;
    // Shared so that the stall closures on the watchdog queue can read the count after this
    // stack-held collector is gone.
    std::shared_ptr<std::atomic<std::int64_t>> received = std::make_shared<std::atomic<std::int64_t>>(0);

    void didStart(const std::shared_ptr<platform::net::TransferHandle>& h) override { handle = h; }
    Disposition didReceiveResponse(const platform::net::Response&) override { return Disposition::allow; }
    // Checked before appending. For example, with 8 MiB already held, any further chunk cancels
    // the transfer and the page is rejected as too long.
    void didReceiveData(const char* bytes, std::size_t size) override {
        if (body.size() + size > HFTreeLister::maxPageBytes) {
            exceeded = true;
            handle->cancel();
            return;
        }
        body.append(bytes, size);
        *received += static_cast<std::int64_t>(size);
    }
};

struct StallCheck {
    // Set by fetch once the transfer returns, so a pending check neither cuts anything nor
    // schedules another.
    std::atomic<bool> done{false};
    // Tells fetch that the cut came from a stall and not from the deadline.
    std::atomic<bool> stalled{false};
    std::int64_t atWindowStart = 0;  // read and written on the watchdog queue only
};

// A page must bring the downloads' least number of bytes in every window, as a file body must, or end.
void scheduleStallCheck(std::shared_ptr<StallCheck> check, std::shared_ptr<std::atomic<std::int64_t>> received,
                        std::shared_ptr<std::stop_source> cut, std::int64_t minBytes, Clock::time_point due,
                        Clock::duration window) {
    // Each firing compares the bytes that arrived since the last window start with minBytes. With
    // minBytes 1000 and a 10 s window, 500 bytes by 10 s is a stall, while 5000 bytes moves the
    // mark to 5000 so that 20 s needs 6000. The next check is scheduled at due + window, so
    // windows stay on the original schedule even when a firing runs late.
    StreamingDownloadDelegate::watchdogQueue().asyncAfter(due - Clock::now(), [=] {
        if (check->done) return;
        const std::int64_t now = received->load();
        if (now - check->atWindowStart < minBytes) {
            check->stalled = true;
            cut->request_stop();
            return;
        }
        check->atWindowStart = now;
        scheduleStallCheck(check, received, cut, minBytes, due + window, window);
    });
}

// An entry with an "lfs" key yields only an LFS SHA-256 from lfs.oid, or nothing. The top-level
// oid is then ignored even when present.
std::optional<RemoteFile::ContentID> contentID(const nlohmann::json& entry) {
    if (auto lfs = entry.find("lfs"); lfs != entry.end()) {
        if (lfs->is_object()) {
            if (auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string()) {
                return RemoteFile::ContentID::lfsSHA256(oid->get<std::string>());
            }
        }
        return std::nullopt;
    }
    if (auto oid = entry.find("oid"); oid != entry.end() && oid->is_string()) {
        return RemoteFile::ContentID::gitBlobSHA1(oid->get<std::string>());
    }
    return std::nullopt;
}

// A folder of the listing must lie strictly inside the folder being listed: one that names itself or
// an ancestor would have the walk come back to where it started.
bool isInside(const std::string& path, const std::string& folder) {
    // The empty folder is the repo root, so every path is inside it. With folder "a", "a/b" is
    // inside, while "a", "a/" and "ab/c" are not.
    if (folder.empty()) return true;
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// What the whole listing has cost so far, across its folders.
struct Walk {
    int folders = 0;
    int pages = 0;
};

// depth is 0 at the starting folder. walk and result are shared by every recursive call of one
// listing, so the totals and the file order span all folders.
void listFolder(const std::string& repoRemotePath, const std::string& revision, const std::string& startingAt,
                const HFTreeLister::IncludePredicate& include, const HFTreeLister::FetchFunction& fetch, int depth,
                Walk& walk, std::vector<RemoteFile>& result) {
    if (depth > HFTreeLister::maxFolderDepth) {
        hFTreeListerLogger().warning("Folder " + startingAt + " is nested more than " + std::to_string(HFTreeLister::maxFolderDepth) +
                         " levels deep; refusing the listing.");
        throw DownloadError::invalidResponse();
    }
    // The address suffix is "tree/<revision>", plus "/<startingAt>" below the root.
    std::string suffix = "tree/" + revision;
    if (!startingAt.empty()) suffix += "/" + startingAt;
    std::optional<platform::net::Url> next = ModelRegistry::apiModels(repoRemotePath, suffix);
    // Holds the page addresses of this folder only, which catches a cursor that points back at a
    // page already fetched.
    std::set<std::string> visited;
    const std::string folderName = startingAt.empty() ? "repo root" : startingAt;

    while (next) {
        const std::string address = next->absoluteString();
        // A repeated cursor ends this folder quietly and keeps what it listed. The page limits
        // below throw instead.
        if (visited.count(address) != 0) {
            hFTreeListerLogger().warning("Pagination cursor for " + folderName + " repeats " + address + "; stopping after " +
                             std::to_string(visited.size()) + " page(s).");
            break;
        }
        if (static_cast<int>(visited.size()) >= HFTreeLister::maxPagesPerFolder) {
            hFTreeListerLogger().warning("Listing of " + folderName + " exceeds " + std::to_string(HFTreeLister::maxPagesPerFolder) +
                             " pages; refusing it.");
            throw DownloadError::invalidResponse();
        }
        // Counted before the fetch, so a page whose fetch throws still counts against the listing.
        if (++walk.pages > HFTreeLister::maxPages) {
            hFTreeListerLogger().warning("Listing fetches more than " + std::to_string(HFTreeLister::maxPages) + " pages; refusing it.");
            throw DownloadError::invalidResponse();
        }
        visited.insert(address);
        HFTreeLister::FetchResult page = fetch(*next);
        const int status = page.response.statusCode;

        // Tested before any check of the body, so an HTML or empty rate-limit answer still
        // surfaces as rateLimited.
        if (status == 429 || status == 503) {
            std::string what = startingAt.empty() ? "listing files" : "listing files in " + startingAt;
            throw DownloadError::rateLimited(status, "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
        }
        // Runs before the status test, so an HTML error page of any status becomes
        // htmlErrorResponse.
        HFClient::validateJSONResponse(page.body, startingAt);
        // An error answer is never a page, whatever its body looks like; what failed is the status, not
        // the body (an error page's text, or none at all).
        const bool failed = status < 200 || status > 299;
        const auto statusError = [&] {
            const std::string label = startingAt.empty() ? repoRemotePath : repoRemotePath + "/" + startingAt;
            const std::string text = "listing failed: HTTP " + std::to_string(status);
            return DownloadError::downloadFailed(label, DomainError(DomainError::httpDomain, status, text));
        };
        // On success, malformed JSON throws the parser's own error. On a failed status, an
        // unparsable body comes back discarded and is reported as the status error.
        nlohmann::json json = nlohmann::json::parse(page.body, nullptr, /*allow_exceptions=*/!failed);
        if (json.is_discarded()) throw statusError();
        if (!json.is_array()) throw DownloadError::invalidResponse();
        for (const auto& entry : json) {
            if (!entry.is_object()) throw DownloadError::invalidResponse();
        }
        // A failed status whose body is a well-formed array of objects still fails here; its
        // entries are never used.
        if (failed) throw statusError();

        for (const auto& entry : json) {
            auto type = entry.find("type");
            auto path = entry.find("path");
            // Entries without a string type and path are skipped, and so are types other than
            // directory and file.
            if (type == entry.end() || !type->is_string() || path == entry.end() || !path->is_string()) continue;
            const std::string entryPath = path->get<std::string>();
            const std::string entryType = type->get<std::string>();
            if (entryType != "directory" && entryType != "file") continue;
            if (!PathSafety::isSafeRelativePath(entryPath)) {
                hFTreeListerLogger().warning("Skipping listed " + entryType + " with an unsafe path: " + entryPath);
                continue;
            }
            if (entryType == "directory") {
                if (!isInside(entryPath, startingAt)) {
                    hFTreeListerLogger().warning("Skipping folder " + entryPath + " listed inside " + folderName + ".");
                    continue;
                }
                // The recursion runs inline, so a subfolder's files land in result before the
                // entries that follow it on this page.
                if (include(entryPath, true)) {
                    // Depth alone does not bound a walk: a wide tree of shallow folders costs as much.
                    if (++walk.folders > HFTreeLister::maxFolders) {
                        hFTreeListerLogger().warning("Listing enters more than " + std::to_string(HFTreeLister::maxFolders) +
                                         " folders; refusing it.");
                        throw DownloadError::invalidResponse();
                    }
                    listFolder(repoRemotePath, revision, entryPath, include, fetch, depth + 1, walk, result);
                }
            } else if (include(entryPath, false)) {
                // Checked before the push, so result never holds more than maxListedFiles entries.
                if (result.size() >= static_cast<std::size_t>(HFTreeLister::maxListedFiles)) {
                    hFTreeListerLogger().warning("Listing names more than " + std::to_string(HFTreeLister::maxListedFiles) +
                                     " files; refusing it.");
                    throw DownloadError::invalidResponse();
                }
                result.push_back(RemoteFile{entryPath, entrySize(entry), contentID(entry)});
            }
        }
        // No next-page address ends this folder.
        next = HFClient::nextPageURL(page.response);
    }
}

}  // namespace

// Each call gets a fresh Walk, so the limits apply per listing, not across listings.
std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& revision,
                                               const std::string& startingAt, const IncludePredicate& include,
                                               const FetchFunction& fetch) {
    std::vector<RemoteFile> result;
    Walk walk;
    listFolder(repoRemotePath, revision, startingAt, include, fetch, 0, walk, result);
    return result;
}

HFTreeLister::FetchFunction HFTreeLister::fetch(platform::net::Session& session, std::stop_token stop,
                                                double timeLimit, std::int64_t minStallBytes, double stallWindow) {
    // Set by the first page; shared by the copies of the function that a listing hands around.
    auto deadline = std::make_shared<std::optional<Clock::time_point>>();
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::isfinite(timeLimit) ? std::clamp(timeLimit, 0.0, 1e9) : 1e9));
    // Stall checks run only when both minStallBytes ≥ 1 and stallWindow > 0.
    const bool watchStalls = minStallBytes >= 1 && stallWindow > 0;
    const auto window = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(watchStalls ? std::min(stallWindow, 1e9) : 0.0));
    return [&session, stop, deadline, limit, timeLimit, watchStalls, window, minStallBytes,
            stallWindow](const platform::net::Url& url) -> FetchResult {
        // Offline mode is tested before the deadline starts, so a refused call does not start the
        // clock.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
        checkCancellation(stop);
        if (!*deadline) *deadline = Clock::now() + limit;
        const auto failure = [&](const std::string& what) { return DownloadError::downloadFailed(url.path(), Error(what)); };
        const auto seconds = [](double value) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", value);
            return std::string(text);
        };
        const auto tooLong = [&] { return failure("the listing took longer than " + seconds(timeLimit) + " s"); };
        const auto left = **deadline - Clock::now();
        if (left <= Clock::duration::zero()) throw tooLong();
        // The caller's stop, the deadline or a stall, whichever comes first, ends the page's transfer.
        auto cut = std::make_shared<std::stop_source>();
        // Lives until this call returns and forwards the caller's stop into cut; if the stop was
        // already requested, it fires at once.
        std::stop_callback forward(stop, [cut] { cut->request_stop(); });
        // Captures only cut, so firing after the call has returned does no harm.
        StreamingDownloadDelegate::watchdogQueue().asyncAfter(left, [cut] { cut->request_stop(); });
        PageCollector page;
        auto check = std::make_shared<StallCheck>();
        // The first stall check comes one full window after the transfer starts.
        if (watchStalls) scheduleStallCheck(check, page.received, cut, minStallBytes, Clock::now() + window, window);
        platform::net::Request request(url.absoluteString(), 1800);
        HFClient::authorize(request);
        platform::net::TransferOutcome outcome = session.stream(request, page, cut->get_token());
        // Must follow the transfer so that no stall check fires against a finished page.
        check->done = true;
        // Tested before outcome.error because the cancel in PageCollector is what produced that
        // error.
        if (page.exceeded) throw platform::net::UrlError(platform::net::UrlError::dataLengthExceedsMaximum, request.url);
        if (outcome.error) {
            // Transport errors propagate unchanged, unless the caller's stop, a stall or the deadline cut the page off.
            checkCancellation(stop);
            if (check->stalled) {
                throw failure("the listing stalled (fewer than " + std::to_string(minStallBytes) + " bytes in " +
                              seconds(stallWindow) + " s)");
            }
            if (cut->stop_requested()) throw tooLong();
            throw *outcome.error;
        }
        if (!outcome.response) throw platform::net::UrlError(platform::net::UrlError::badServerResponse, request.url);
        // A page that completed after the deadline still fails, unless the caller has asked to
        // stop; in that case the page is returned.
        if (Clock::now() >= **deadline && !stop.stop_requested()) throw tooLong();
        return FetchResult{std::move(page.body), std::move(*outcome.response)};
    };
}

}  // namespace vocalith
