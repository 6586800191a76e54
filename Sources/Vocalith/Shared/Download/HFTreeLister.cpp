#include "Vocalith/Shared/Download/HFTreeLister.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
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

const AppLogger& logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

std::int64_t entrySize(const nlohmann::json& entry) {
    auto it = entry.find("size");
    if (it == entry.end()) return -1;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value) : -1;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        double value = it->get<double>();
        if (std::isfinite(value) && value == std::floor(value) && value >= -9.2e18 && value <= 9.2e18) {
            return static_cast<std::int64_t>(value);
        }
    }
    return -1;
}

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
    if (folder.empty()) return true;
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// What the whole listing has cost so far, across its folders.
struct Walk {
    int folders = 0;
    int pages = 0;
};

void listFolder(const std::string& repoRemotePath, const std::string& revision, const std::string& startingAt,
                const HFTreeLister::IncludePredicate& include, const HFTreeLister::FetchFunction& fetch, int depth,
                Walk& walk, std::vector<RemoteFile>& result) {
    if (depth > HFTreeLister::maxFolderDepth) {
        logger().warning("Folder " + startingAt + " is nested more than " + std::to_string(HFTreeLister::maxFolderDepth) +
                         " levels deep; refusing the listing.");
        throw DownloadError::invalidResponse();
    }
    std::string suffix = "tree/" + revision;
    if (!startingAt.empty()) suffix += "/" + startingAt;
    std::optional<platform::net::Url> next = ModelRegistry::apiModels(repoRemotePath, suffix);
    std::set<std::string> visited;
    const std::string folderName = startingAt.empty() ? "repo root" : startingAt;

    while (next) {
        const std::string address = next->absoluteString();
        if (visited.count(address) != 0) {
            logger().warning("Pagination cursor for " + folderName + " repeats " + address + "; stopping after " +
                             std::to_string(visited.size()) + " page(s).");
            break;
        }
        if (static_cast<int>(visited.size()) >= HFTreeLister::maxPagesPerFolder) {
            logger().warning("Listing of " + folderName + " exceeds " + std::to_string(HFTreeLister::maxPagesPerFolder) +
                             " pages; refusing it.");
            throw DownloadError::invalidResponse();
        }
        if (++walk.pages > HFTreeLister::maxPages) {
            logger().warning("Listing fetches more than " + std::to_string(HFTreeLister::maxPages) + " pages; refusing it.");
            throw DownloadError::invalidResponse();
        }
        visited.insert(address);
        HFTreeLister::FetchResult page = fetch(*next);
        const int status = page.response.statusCode;

        if (status == 429 || status == 503) {
            std::string what = startingAt.empty() ? "listing files" : "listing files in " + startingAt;
            throw DownloadError::rateLimited(status, "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
        }
        HFClient::validateJSONResponse(page.body, startingAt);
        // An error answer is never a page, whatever its body looks like; what failed is the status, not
        // the body (an error page's text, or none at all).
        const bool failed = status < 200 || status > 299;
        const auto statusError = [&] {
            const std::string label = startingAt.empty() ? repoRemotePath : repoRemotePath + "/" + startingAt;
            const std::string text = "listing failed: HTTP " + std::to_string(status);
            return DownloadError::downloadFailed(label, DomainError(DomainError::httpDomain, status, text));
        };
        nlohmann::json json = nlohmann::json::parse(page.body, nullptr, /*allow_exceptions=*/!failed);
        if (json.is_discarded()) throw statusError();
        if (!json.is_array()) throw DownloadError::invalidResponse();
        for (const auto& entry : json) {
            if (!entry.is_object()) throw DownloadError::invalidResponse();
        }
        if (failed) throw statusError();

        for (const auto& entry : json) {
            auto type = entry.find("type");
            auto path = entry.find("path");
            if (type == entry.end() || !type->is_string() || path == entry.end() || !path->is_string()) continue;
            const std::string entryPath = path->get<std::string>();
            const std::string entryType = type->get<std::string>();
            if (entryType != "directory" && entryType != "file") continue;
            if (!PathSafety::isSafeRelativePath(entryPath)) {
                logger().warning("Skipping listed " + entryType + " with an unsafe path: " + entryPath);
                continue;
            }
            if (entryType == "directory") {
                if (!isInside(entryPath, startingAt)) {
                    logger().warning("Skipping folder " + entryPath + " listed inside " + folderName + ".");
                    continue;
                }
                if (include(entryPath, true)) {
                    // Depth alone does not bound a walk: a wide tree of shallow folders costs as much.
                    if (++walk.folders > HFTreeLister::maxFolders) {
                        logger().warning("Listing enters more than " + std::to_string(HFTreeLister::maxFolders) +
                                         " folders; refusing it.");
                        throw DownloadError::invalidResponse();
                    }
                    listFolder(repoRemotePath, revision, entryPath, include, fetch, depth + 1, walk, result);
                }
            } else if (include(entryPath, false)) {
                if (result.size() >= static_cast<std::size_t>(HFTreeLister::maxListedFiles)) {
                    logger().warning("Listing names more than " + std::to_string(HFTreeLister::maxListedFiles) +
                                     " files; refusing it.");
                    throw DownloadError::invalidResponse();
                }
                result.push_back(RemoteFile{entryPath, entrySize(entry), contentID(entry)});
            }
        }
        next = HFClient::nextPageURL(page.response);
    }
}

}  // namespace

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& revision,
                                               const std::string& startingAt, const IncludePredicate& include,
                                               const FetchFunction& fetch) {
    std::vector<RemoteFile> result;
    Walk walk;
    listFolder(repoRemotePath, revision, startingAt, include, fetch, 0, walk, result);
    return result;
}

HFTreeLister::FetchFunction HFTreeLister::fetch(platform::net::Session& session, std::stop_token stop,
                                                double timeLimit) {
    using Clock = std::chrono::steady_clock;
    // Set by the first page; shared by the copies of the function that a listing hands around.
    auto deadline = std::make_shared<std::optional<Clock::time_point>>();
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::isfinite(timeLimit) ? std::clamp(timeLimit, 0.0, 1e9) : 1e9));
    return [&session, stop, deadline, limit, timeLimit](const platform::net::Url& url) -> FetchResult {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
        checkCancellation(stop);
        if (!*deadline) *deadline = Clock::now() + limit;
        const auto tooLong = [&] {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timeLimit);
            return DownloadError::downloadFailed(url.path(),
                                                 Error(std::string("the listing took longer than ") + seconds + " s"));
        };
        const auto left = **deadline - Clock::now();
        if (left <= Clock::duration::zero()) throw tooLong();
        // The caller's stop, or the deadline, whichever comes first, ends the page's transfer.
        auto timeout = std::make_shared<std::stop_source>();
        std::stop_callback forward(stop, [timeout] { timeout->request_stop(); });
        StreamingDownloadDelegate::watchdogQueue().asyncAfter(left, [timeout] { timeout->request_stop(); });
        platform::net::Request request(url.absoluteString(), 1800);
        HFClient::authorize(request);
        try {
            auto result = session.data(request, timeout->get_token(), HFTreeLister::maxPageBytes);
            if (Clock::now() >= **deadline && !stop.stop_requested()) throw tooLong();
            return FetchResult{std::move(result.body), std::move(result.response)};
        } catch (const DownloadError&) {
            throw;
        } catch (...) {
            // Transport errors propagate unchanged, unless the caller's stop or the deadline cut the page off.
            checkCancellation(stop);
            if (timeout->stop_requested()) throw tooLong();
            throw;
        }
    };
}

}  // namespace vocalith
