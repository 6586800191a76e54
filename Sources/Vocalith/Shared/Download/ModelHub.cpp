/*
 * Holds the hub-facing helpers that the load path in the same class calls: offline mode and the
 * network session are kept in HFClient, so setOfflineMode changes what fetchFile, fetchWithAuth
 * and the size diagnosis do. repoIncludeRule and filesForLegacyAdoption decide which remote tree
 * entries a listing keeps. The clearing helpers remove cache folders while ignoring errors.
 * logLoadFailureSizeDiagnosis compares local files with the hub's listed sizes once a load has
 * failed again.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "Platform/Net/Session.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// True for a bundle itself and for any path inside one, e.g. "enc/A.mlmodelc/weights/w.bin"
// matches through ".mlmodelc/".
bool isModelLike(std::string_view path) {
    return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") || contains(path, ".mlmodelc/") ||
           contains(path, ".mlpackage/");
}

}  // namespace

// A function-local static, built once on first use, so every caller shares one logger.
const AppLogger& ModelHub::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

bool ModelHub::offlineMode() {
    return HFClient::offlineMode();
}

void ModelHub::setOfflineMode(bool offline) {
    HFClient::setOfflineMode(offline);
}

platform::net::Session& ModelHub::session() {
    return HFClient::session();
}

ModelHub::IncludeRule ModelHub::repoIncludeRule(const std::optional<std::string>& subPath,
                                                std::vector<std::string> patterns) {
    // The predicate copies subPath and patterns, so it stays valid after the caller's arguments
    // are gone. withSlash lets a pattern such as "x/y.mlmodelc/" reach a directory "x" through
    // q.starts_with("x/"), while "xy" does not match it.
    return [subPath, patterns = std::move(patterns)](const std::string& path, bool isDirectory) {
        const auto anyPattern = [&](auto&& test) {
            return std::any_of(patterns.begin(), patterns.end(), test);
        };
        const std::string withSlash = path + "/";
        const auto prefixEitherWay = [&](const std::string& q) {
            return path.starts_with(q) || q.starts_with(withSlash);
        };
        const bool inside = subPath && path.starts_with(*subPath + "/");
        const bool modelLike = isModelLike(path);

        if (isDirectory) {
            // With no subPath, a directory is entered when there are no patterns or when a pattern
            // and the path lie on one branch, either one above the other.
            if (!subPath) return patterns.empty() || anyPattern(prefixEitherWay);
            // Under a subPath, a bundle directory that no pattern names is skipped even when it
            // sits inside subPath. The path == subPath and inside tests below do not apply to it.
            if (modelLike && !patterns.empty()) {
                return anyPattern([&](const std::string& q) {
                    return withSlash.starts_with(q) || q.starts_with(withSlash);
                });
            }
            return path == *subPath || inside || anyPattern(prefixEitherWay);
        }
        if (!subPath) {
            // A file outside any subPath is kept when a pattern prefixes it, when a pattern names
            // it as a folder (q == path + "/"), or when it ends in .json or .txt.
            return patterns.empty() ||
                   anyPattern([&](const std::string& q) { return path.starts_with(q) || q == withSlash; }) ||
                   path.ends_with(".json") || path.ends_with(".txt");
        }
        // With a subPath, a file outside it is never kept, not even a .json.
        if (!inside) return false;
        if (patterns.empty() || anyPattern([&](const std::string& q) { return path.starts_with(q); }))
            return true;
        // Unmatched files inside subPath are kept only as loose config or weight files, never as
        // parts of a bundle.
        return !modelLike && (path.ends_with(".json") || path.ends_with(".model") || path.ends_with(".bin"));
    };
}

std::vector<RemoteFile> ModelHub::filesForLegacyAdoption(const std::vector<RemoteFile>& listing,
                                                         const fs::path& repoFolder, const Repo& repo,
                                                         const std::string& revision,
                                                         const std::optional<std::string>& subPath,
                                                         bool includeRepoRootFiles,
                                                         const HFTreeLister::FetchFunction& fetch) {
    const auto legacy = ModelCache::legacyCacheContents(repoFolder, revision);
    // With no legacy cache the listing is returned unchanged and nothing more is fetched.
    if (!legacy) return listing;

    const auto relative = [&](const std::string& path) { return ModelCache::relativePath(path, subPath); };
    const auto wanted = [&](const std::string& path, bool isDirectory) {
        const std::string r = relative(path);
        for (const auto& bundle : legacy->bundles) {
            // An empty bundle entry stands for the whole folder, so it accepts every path.
            if (bundle.empty() || bundle == r || r.starts_with(bundle + "/")) return true;
        }
        if (legacy->files.count(r)) return true;
        // A directory is walked whenever any legacy bundle or file lies beneath it. Otherwise
        // listTree would never reach those entries.
        if (isDirectory) {
            const std::string prefix = r + "/";
            for (const auto& bundle : legacy->bundles) {
                if (bundle.starts_with(prefix)) return true;
            }
            for (const auto& file : legacy->files) {
                if (file.starts_with(prefix)) return true;
            }
        }
        return false;
    };
    std::vector<RemoteFile> more =
        HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""), wanted, fetch);

    std::set<std::string> covered;
    for (const auto& file : listing) covered.insert(relative(file.path));
    for (const auto& file : more) covered.insert(relative(file.path));
    // Orphans are top-level legacy files that neither listing covers. They may live at the
    // repository root rather than under subPath.
    std::set<std::string> orphans;
    for (const auto& file : legacy->files) {
        if (file.find('/') == std::string::npos && !covered.count(file)) orphans.insert(file);
    }
    // The root is listed only when a subPath hides it and the caller asked for root files. The
    // filter accepts only files named as orphans.
    if (includeRepoRootFiles && subPath && !orphans.empty()) {
        auto rootFiles = HFTreeLister::listTree(
            repo.remotePath(), revision, "",
            [&](const std::string& path, bool isDirectory) {
                return !isDirectory && orphans.count(path) > 0;
            },
            fetch);
        more.insert(more.end(), rootFiles.begin(), rootFiles.end());
    }

    // The result keeps the original listing first, in order, then appends new entries. Duplicates
    // are dropped by full remote path.
    std::vector<RemoteFile> result = listing;
    std::set<std::string> seen;
    for (const auto& file : listing) seen.insert(file.path);
    for (auto& file : more) {
        if (seen.insert(file.path).second) result.push_back(std::move(file));
    }
    return result;
}

std::string ModelHub::fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                double minBackoff, std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt,
                                     std::move(stop));
}

ModelHub::FetchResult ModelHub::fetchWithAuth(const std::string& url, std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    // The request carries authorization from HFClient. The status code is handed back to the
    // caller and is not checked here.
    platform::net::Request request(url, 1800);
    HFClient::authorize(request);
    auto result = HFClient::session().data(request, stop);
    const int status = result.response.statusCode;
    return FetchResult{std::move(result.body), status, std::move(result.response)};
}

void ModelHub::clearCache(const Repo& repo, const fs::path& directory) noexcept {
    std::error_code ignored;
    // Errors are discarded through the error_code overload, so a missing folder is not a failure.
    fs::remove_all(directory / repo.folderName(), ignored);
}

void ModelHub::clearAllCaches() noexcept {
    try {
        std::error_code ignored;
        fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
        // HOME is used only when it is an absolute path, so an empty or relative value never
        // resolves against the working directory.
        if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
            fs::remove_all(fs::path(home) / ".cache" / "vocalith", ignored);
        }
    } catch (...) {
        // Clearing is best effort.
    }
    logger().info("All model caches cleared");
}

void ModelHub::logLoadFailureSizeDiagnosis(const Repo& repo, const fs::path& directory,
                                           const NameSet& requiredFiles) noexcept {
    try {
        // The diagnosis needs the hub listing, so offline it logs nothing.
        if (offlineMode()) return;
        const fs::path folder = directory / repo.folderName();
        const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
        const auto subPath = repo.subPath();
        std::vector<std::string> wanted;
        // Local names are prefixed with subPath to match the hub's full paths, e.g. "Enc.mlmodelc"
        // under "v2" becomes "v2/Enc.mlmodelc".
        for (const auto& name : requiredFiles) wanted.push_back(subPath ? *subPath + "/" + name : name);

        std::vector<RemoteFile> listing;
        try {
            listing = HFTreeLister::listTree(
                repo.remotePath(), revision, subPath.value_or(""),
                [&](const std::string& path, bool isDirectory) {
                    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                        // An entry is kept when it is a wanted path, lies inside one, or is a
                        // directory above one, so the lister can descend to it.
                        return w == path || path.starts_with(w + "/") ||
                               (isDirectory && w.starts_with(path + "/"));
                    });
                },
                HFTreeLister::fetch(HFClient::session()));
        } catch (const std::exception& e) {
            logger().warning(std::string("Load-failure size diagnosis unavailable: ") + e.what());
            return;
        }
        // Any local file smaller than its listed size points to truncation. Otherwise the sizes
        // rule out a bad download as the cause.
        const auto shortFiles = ModelCache::undersizedFiles(listing, folder, subPath);
        if (!shortFiles.empty()) {
            std::string joined;
            for (const auto& text : shortFiles) joined += (joined.empty() ? "" : ", ") + text;
            logger().error("Load still failing and " + std::to_string(shortFiles.size()) + " " +
                           repo.folderName() +
                           " file(s) are smaller than their published model hub size — the cache is "
                           "truncated; clear it (ModelHub.clearCache) and re-download: " +
                           joined);
        } else {
            logger().error("Load still failing but all " + std::to_string(listing.size()) + " required " +
                           repo.folderName() +
                           " files match their published model hub sizes — the download is intact and "
                           "re-downloading cannot fix this. The model likely cannot run on this "
                           "system's model runtime; try a different precision or variant.");
        }
    } catch (...) {
        // A diagnosis never adds a failure of its own.
    }
}

}  // namespace vocalith
