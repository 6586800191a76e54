#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "Platform/ML/ModelError.hpp"
#include "Platform/Net/Session.hpp"
#include "Platform/Net/Url.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/ByteCount.hpp"
#include "Vocalith/Shared/Download/ConcurrentProgress.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/PathSafety.hpp"
#include "Vocalith/Shared/Download/ProgressReporter.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/TaskGroup.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

using ByteCallback = ByteProgressCallback;

constexpr std::string_view kRepairPrefix = ".repair-";

// An open folder whose lock this process holds, closed (and so unlocked) on destruction.
class HeldFolder {
  public:
    // Locks `folder` without waiting; holds nothing when it is no folder or another process holds it.
    explicit HeldFolder(const fs::path& folder) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HeldFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    bool held() const { return fd_ >= 0; }
    // Whether `folder` still names the folder held: a sweep may have removed it between its creation and
    // the lock.
    bool holds(const fs::path& folder) const {
        struct stat held {
        }, named{};
        return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(folder.c_str(), &named) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

  private:
    int fd_ = -1;
};

// The category of ModelHub's own logger, for the helpers here outside the class.
const AppLogger& downloadLogger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only what exists counts: a path the file system cannot answer for (too long a name, a loop of links,
// no permission) or a dangling link is fetched, so that its error shows instead of a silent skip.
bool isPresent(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// A file already there is kept; a partial copy of it that an earlier transfer left beside it would make its
// model count as unfinished for good, so it goes. A folder where a listed file belongs is no copy of it
// and never turns into one: it goes too, and the file is fetched.
bool keptWhole(const fs::path& destination) {
    std::error_code ignored;
    if (fs::is_directory(fs::status(destination, ignored))) {
        fs::remove_all(destination, ignored);
        return false;
    }
    if (!isPresent(destination)) return false;
    const fs::path partial = FileDownloader::partialFile(destination);
    fs::remove(FileDownloader::validatorFile(partial), ignored);
    fs::remove(partial, ignored);
    return true;
}

// Once every listed file of a compiled model is whole, a partial copy still inside it belongs to no
// transfer of this listing (a file since renamed or dropped, or one the hub itself names so) and would
// keep the model unfinished for good: it goes, with its validator.
void dropLeftoverPartials(const fs::path& repoFolder, const ModelHub::NameSet& names) {
    for (const auto& name : names) {
        if (!name.ends_with(".mlmodelc")) continue;
        const fs::path folder = repoFolder / name;
        std::error_code ec;
        // A model folder kept elsewhere through a link is swept too: the download just wrote into it.
        if (!fs::is_directory(fs::status(folder, ec))) continue;
        std::vector<fs::path> leftovers;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            if (path.extension() != ".partial" && !path.string().ends_with(".partial.etag")) continue;
            leftovers.push_back(path);
            it.disable_recursion_pending();
        }
        for (const auto& path : leftovers) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
}

// A compiled model loads here only as a folder holding model.pt and model.json. A repository that lists a
// required model folder with neither publishes another bundle layout, which no download can make load: it
// is refused before anything is fetched. (A folder with one of the two is left to the load and its
// recovery: it may be a publication in progress or damaged.)
template <class LocalPath>
void refuseForeignLayout(const std::vector<RemoteFile>& listing, const ModelHub::NameSet& required,
                         const LocalPath& local) {
    for (const auto& name : std::set<std::string>(required.begin(), required.end())) {
        if (!name.ends_with(".mlmodelc")) continue;
        const std::string prefix = name + "/";
        bool listed = false, ours = false;
        for (const auto& file : listing) {
            const std::string path = local(file);
            if (!path.starts_with(prefix)) continue;
            listed = true;
            const std::string inside = path.substr(prefix.size());
            ours = ours || inside == ModelCache::compiledModelDataFile || inside == "model.pt";
        }
        if (!listed || ours)
            continue;  // a folder not listed at all is reported as missing after the download
        throw platform::ml::ModelError(
            platform::ml::ModelError::Kind::invalidBundle,
            name +
                " on the hub holds neither model.pt nor model.json: this engine loads a "
                "model as a .mlmodelc folder holding model.pt and model.json, a layout "
                "the repository does not publish");
    }
}

// A session of the call's own when a configuration is given, else the shared one; the own session
// goes away (and with it its connections) when the call ends, however it ends.
struct CallSession {
    std::unique_ptr<platform::net::Session> own;
    platform::net::Session* session;

    explicit CallSession(const std::optional<platform::net::SessionConfiguration>& configuration)
        : own(configuration ? std::make_unique<platform::net::Session>(*configuration) : nullptr),
          session(own ? own.get() : &HFClient::session()) {}
};

// Listed paths come from the hub and decide where files are written and what is deleted: one that
// could leave the target folder makes the whole listing unusable.
void rejectUnsafePaths(const std::vector<RemoteFile>& listing,
                       const std::function<std::string(const RemoteFile&)>& local, const AppLogger& logger) {
    for (const auto& file : listing) {
        if (!PathSafety::isSafeRelativePath(local(file))) {
            PathSafety::UnsafePathError error(file.path);
            logger.error(error.description());
            throw error;
        }
    }
}

void createEmptyFile(const fs::path& destination) {
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0) {
        throw fs::filesystem_error("Cannot create empty file", destination,
                                   std::error_code(errno, std::generic_category()));
    }
}

// Keeps what a URL path may hold as it is and escapes every other byte.
std::string percentEncodePath(std::string_view path) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            allowed.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

// The listing of the files that make up `required` (names relative to the sub-path): the sub-folder,
// and the repository root for plain files the sub-folder lacks.
std::vector<RemoteFile> listRequired(const Repo& repo, const std::string& revision,
                                     const std::optional<std::string>& subPath,
                                     const ModelHub::NameSet& required,
                                     const HFTreeLister::FetchFunction& fetch) {
    std::vector<std::string> patterns;
    for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
    std::vector<RemoteFile> listing =
        HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""),
                               ModelHub::repoIncludeRule(subPath, patterns), fetch);
    if (subPath) {
        std::set<std::string> found;
        for (const auto& file : listing) found.insert(lastComponent(file.path));
        std::set<std::string> missing;
        for (const auto& name : required) {
            if (!name.ends_with(".mlmodelc") && !name.ends_with(".mlpackage") &&
                !found.count(lastComponent(name))) {
                missing.insert(lastComponent(name));
            }
        }
        if (!missing.empty()) {
            auto rootFiles = HFTreeLister::listTree(
                repo.remotePath(), revision, "",
                [&](const std::string& path, bool isDirectory) {
                    return !isDirectory && missing.count(lastComponent(path)) > 0;
                },
                fetch);
            listing.insert(listing.end(), rootFiles.begin(), rootFiles.end());
        }
    }
    return listing;
}

std::int64_t knownSize(const RemoteFile& file) {
    return std::max<std::int64_t>(file.size, 0);
}

std::int64_t knownBytes(const std::vector<RemoteFile>& files) {
    std::int64_t total = 0;
    for (const auto& file : files) total = addBytes(total, knownSize(file));
    return total;
}

// A listing is a promise of what the download brings in: one past the caps is refused before anything
// on disk changes.
void refuseOverCaps(const std::vector<RemoteFile>& listing, const DownloadConfig& config,
                    const std::string& label) {
    const auto capError = [&](const std::string& text) {
        return DownloadError::downloadFailed(label, Error(text + " one download may bring in"));
    };
    if (listing.size() > static_cast<std::size_t>(std::max(config.maxFiles, 0))) {
        throw capError("the listing names " + std::to_string(listing.size()) + " files, more than the " +
                       std::to_string(config.maxFiles));
    }
    if (const std::int64_t total = knownBytes(listing); total > config.maxTotalBytes) {
        throw capError("the listed files hold " + std::to_string(total) + " bytes, more than the " +
                       std::to_string(config.maxTotalBytes));
    }
}

// The entries of the adoption list that the listing names, in order and each path once, their known bytes,
// and what is left under the byte cap for files the listing gives no size for. Such a file may take all
// that is left and pays for what it brought; transfers running at once may each take it.
struct FetchPlan {
    std::vector<RemoteFile> files;
    std::int64_t totalBytes = 0;
    std::atomic<std::int64_t> unlistedLeft{0};
    std::int64_t byteCap = 0;

    FetchPlan(const std::vector<RemoteFile>& adoption, const std::vector<RemoteFile>& listing,
              const DownloadConfig& config) {
        std::set<std::string> listedPaths;
        for (const auto& file : listing) listedPaths.insert(file.path);
        // A path named twice (pages that shifted while they were read) would have two transfers write
        // the same partial file at once.
        std::set<std::string> planned;
        for (const auto& file : adoption) {
            if (listedPaths.count(file.path) && planned.insert(file.path).second) files.push_back(file);
        }
        totalBytes = knownBytes(files);
        byteCap = config.maxTotalBytes;
        unlistedLeft = std::max<std::int64_t>(addBytes(byteCap, -totalBytes), 0);
    }
};

std::optional<std::string> listedID(const RemoteFile& file, RemoteFile::ContentID::Kind kind) {
    if (file.contentID && file.contentID->kind() == kind) return file.contentID->value();
    return std::nullopt;
}

// Fetches one listed file through the resumable downloader and moves it into place.
void transferFile(const Repo& repo, const RemoteFile& file, const fs::path& destination,
                  const std::string& revision, const DownloadConfig& config,
                  const std::optional<platform::net::SessionConfiguration>& configuration,
                  ByteCallback onProgress, const std::stop_token& stop, FetchPlan& plan) {
    const std::string address = ModelRegistry::baseURL() + "/" +
                                ModelRegistry::mapRepoPath(repo.remotePath()) + "/resolve/" + revision + "/" +
                                percentEncodePath(file.path);
    if (!platform::net::Url::parse(address)) throw ModelRegistry::Error::invalidURL(address);
    platform::net::Request request(address, config.timeout);
    HFClient::authorize(request);
    using Kind = RemoteFile::ContentID::Kind;
    // A hub that lists no identity for a file (no "oid", or an LFS record without one) is still served:
    // its size is checked, but its content cannot be, and the user is told so.
    if (!file.contentID) {
        downloadLogger().warning(
            file.path +
            " is listed without a content id (oid): it is stored unverified, checked by its size alone");
    }
    const FileDownloader::Expectation expected{file.size, listedID(file, Kind::lfsSHA256),
                                               std::max<std::int64_t>(plan.unlistedLeft.load(), 0),
                                               listedID(file, Kind::gitBlobSHA1)};
    fs::path finished;
    try {
        finished =
            FileDownloader::download(request, file.path, expected, FileDownloader::partialFile(destination),
                                     std::move(onProgress), 4, 1.0, config, configuration, stop);
    } catch (const FileDownloader::BodyTooLong& e) {
        throw DownloadError::downloadFailed(
            file.path, Error("the body passed the " + std::to_string(e.limit) + " bytes left of the " +
                             std::to_string(plan.byteCap) + " one download may bring in"));
    }
    if (file.size < 1) {
        std::error_code ec;
        const auto brought = fs::file_size(finished, ec);
        if (!ec) plan.unlistedLeft -= static_cast<std::int64_t>(brought);
    }
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    fs::rename(finished, destination);
}

}  // namespace

void ModelHub::download(const Repo& repo, const fs::path& to, const std::optional<std::string>& variant,
                        const NameSet& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler,
                        const std::optional<platform::net::SessionConfiguration>& configuration,
                        std::stop_token stop) {
    const std::string folderName = repo.folderName();
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
    logger().info("Downloading " + folderName + " from the model hub...");
    CallSession call(configuration);

    const fs::path repoFolder = to / folderName;
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const auto subPath = repo.subPath();

    if (progressHandler) progressHandler({0.0, DownloadPhase::listing()});
    const auto fetch = HFTreeLister::fetch(*call.session, stop, config.listingTimeLimit, config.minStallBytes,
                                           config.stallWindow);
    const std::vector<RemoteFile> listing = listRequired(repo, revision, subPath, required, fetch);
    refuseOverCaps(listing, config, folderName);

    const auto local = [&](const RemoteFile& file) { return ModelCache::relativePath(file.path, subPath); };
    refuseForeignLayout(listing, required, local);
    const auto adoption = filesForLegacyAdoption(listing, repoFolder, repo, revision, subPath, true, fetch);
    rejectUnsafePaths(adoption, local, logger());
    ModelCache::adoptLegacyCache(repoFolder, revision, adoption, subPath);
    ModelCache::prepareForDownload(repoFolder, revision);

    FetchPlan plan(adoption, listing, config);
    const auto& files = plan.files;
    const std::int64_t totalBytes = plan.totalBytes;
    const int n = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(n) + " files to download");
    std::int64_t bytesDone = 0;

    for (int i = 0; i < n; ++i) {
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        const fs::path destination = repoFolder / local(file);
        ByteCallback onProgress;
        if (progressHandler) {
            onProgress =
                ProgressReporter{progressHandler, 0.5}.liveBytesCallback(bytesDone, totalBytes, i, n);
        }
        if (keptWhole(destination)) {
            bytesDone = addBytes(bytesDone, knownSize(file));
            continue;
        }
        ModelCache::createDirectoryRobustly(destination.parent_path());
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }
        transferFile(repo, file, destination, revision, config, configuration, std::move(onProgress), stop,
                     plan);
        bytesDone = addBytes(bytesDone, knownSize(file));
        if ((i + 1) % 10 == 0 || i == n - 1) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
        }
        if (progressHandler) {
            const double ratio = totalBytes >= 1
                                     ? static_cast<double>(bytesDone) / static_cast<double>(totalBytes)
                                     : static_cast<double>(i + 1) / static_cast<double>(n);
            progressHandler({0.5 * std::min(ratio, 1.0), DownloadPhase::downloading(i + 1, n)});
        }
    }

    dropLeftoverPartials(repoFolder, required);
    ModelCache::verifyModelsPresent(repoFolder, required);
    logger().info("Downloaded all required models for " + folderName);
}

void ModelHub::sweepStaleRepairs(const fs::path& repoFolder) noexcept {
    std::error_code error;
    for (fs::directory_iterator it(repoFolder, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        if (!path.filename().string().starts_with(kRepairPrefix)) continue;
        std::error_code status;
        if (!fs::is_directory(fs::symlink_status(path, status))) continue;
        const HeldFolder held(path);
        if (!held.held()) continue;
        std::error_code ignored;
        fs::remove_all(path, ignored);
        logger().info("Removed the staging folder of an unfinished repair: " + path.filename().string());
    }
}

std::vector<std::string> ModelHub::repairDamaged(const Repo& repo, const fs::path& directory,
                                                 const NameSet& names, const std::string& reason,
                                                 const DownloadConfig& config, std::stop_token stop) {
    const std::string folderName = repo.folderName();
    std::vector<std::string> sortedNames(names.begin(), names.end());
    std::sort(sortedNames.begin(), sortedNames.end());
    if (offlineMode()) {
        // No permission to download: the files stay exactly as they are, for the user to decide.
        logger().error("Offline mode: damaged " + folderName +
                       " files kept and not fetched again: " + reason);
        throw DownloadError::modelDamaged(folderName, sortedNames, reason);
    }
    // Whatever goes wrong from here leaves the folder as it was; the damage is what the caller hears of.
    const auto failed = [&](const std::string& what) {
        const auto error = std::current_exception();
        if (RetryPolicy::isCancellation(error)) std::rethrow_exception(error);
        logger().error("Could not replace damaged " + folderName + " files: " + describeError(error));
        return DownloadError::modelDamaged(folderName, sortedNames,
                                           reason + "; " + what + ": " + describeError(error));
    };

    const fs::path repoFolder = directory / folderName;
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const auto subPath = repo.subPath();
    const auto local = [&](const RemoteFile& file) { return ModelCache::relativePath(file.path, subPath); };
    std::vector<RemoteFile> damaged;
    bool listed = false;
    try {
        CallSession call(std::nullopt);
        const auto fetch = HFTreeLister::fetch(*call.session, stop, config.listingTimeLimit,
                                               config.minStallBytes, config.stallWindow);
        const auto listing = listRequired(repo, revision, subPath, names, fetch);
        rejectUnsafePaths(listing, local, logger());
        // Copies that cannot load here would only land beside the damaged ones, and the plain files of
        // the set (a vocabulary) would then be the hub's beside models that are not.
        refuseForeignLayout(listing, names, local);
        std::set<std::string> seen;
        for (const auto& file : listing) {
            const std::string relative = local(file);
            const bool wanted = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                return relative == name || relative.starts_with(name + "/");
            });
            if (!wanted || !seen.insert(relative).second) continue;
            listed = true;
            if (!ModelCache::hasMatchingContent(file, repoFolder / relative)) damaged.push_back(file);
        }
        refuseOverCaps(damaged, config, folderName);
    } catch (...) {
        throw failed("no fresh copy could be listed");
    }
    if (!listed)
        throw DownloadError::modelDamaged(folderName, sortedNames, reason + "; the hub lists no copy of it");
    if (damaged.empty()) return {};

    // Fresh copies go to a staging folder beside the damaged ones, which stay until all have arrived.
    // Its lock tells a later sweep that it is in use; a repair killed mid-transfer leaves it unlocked.
    sweepStaleRepairs(repoFolder);
    fs::path staging;
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            if (!folder.empty()) fs::remove_all(folder, ignored);
        }
    } cleanup;
    std::vector<std::string> replaced;
    std::optional<HeldFolder> lock;
    try {
        // Another process's sweep may take a folder before it is locked; a fresh name then.
        for (int attempt = 0; attempt < 3 && !(lock && lock->holds(staging)); ++attempt) {
            lock.reset();
            staging = repoFolder / (std::string(kRepairPrefix) + AtomicFile::randomUUID());
            cleanup.folder = staging;
            fs::create_directories(staging);
            lock.emplace(staging);
        }
        if (!lock->holds(staging)) {
            throw std::system_error(EBUSY, std::generic_category(), "cannot lock " + staging.string());
        }
        FetchPlan plan(damaged, damaged, config);
        for (const auto& file : plan.files) {
            const fs::path destination = staging / local(file);
            fs::create_directories(destination.parent_path());
            if (file.size == 0) {
                createEmptyFile(destination);
            } else {
                transferFile(repo, file, destination, revision, config, std::nullopt, {}, stop, plan);
            }
            replaced.push_back(local(file));
        }
    } catch (...) {
        throw failed("no fresh copy could be fetched");
    }
    for (const auto& relative : replaced) {
        const fs::path destination = repoFolder / relative;
        ModelCache::createDirectoryRobustly(destination.parent_path());
        std::error_code status;
        if (fs::is_directory(fs::symlink_status(destination, status))) fs::remove_all(destination);
        fs::rename(staging / relative, destination);
    }
    std::string joined;
    for (const auto& relative : replaced) joined += (joined.empty() ? "" : ", ") + relative;
    logger().info("Replaced damaged " + folderName + " files with fresh copies: " + joined);
    return replaced;
}

void ModelHub::downloadSubdirectory(const Repo& repo, const std::string& subdirectory, const fs::path& to,
                                    const DownloadConfig& config,
                                    const DownloadProgressHandler& progressHandler,
                                    const std::function<bool(const std::string&)>& shouldSkip,
                                    const std::optional<platform::net::SessionConfiguration>& configuration,
                                    std::stop_token stop) {
    const std::string folderName = repo.folderName();
    if (offlineMode())
        throw DownloadError::networkDisabled("download(" + folderName + "/" + subdirectory + ")");
    CallSession call(configuration);
    if (progressHandler) progressHandler({0.0, DownloadPhase::listing()});
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const auto fetch = HFTreeLister::fetch(*call.session, stop, config.listingTimeLimit, config.minStallBytes,
                                           config.stallWindow);
    const auto listing = HFTreeLister::listTree(
        repo.remotePath(), revision, subdirectory,
        [&](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); }, fetch);
    refuseOverCaps(listing, config, folderName + "/" + subdirectory);
    if (subdirectory.ends_with(".mlmodelc")) {
        refuseForeignLayout(listing, {subdirectory}, [](const RemoteFile& file) { return file.path; });
    }

    const fs::path target = to / subdirectory;
    std::vector<RemoteFile> adoption = listing;
    if (ModelCache::legacyCacheContents(target, revision)) {
        adoption = filesForLegacyAdoption(listing, target, repo, revision, subdirectory, false, fetch);
    }
    // Files land at `to` plus their whole repository path, so each must stay below the sub-folder.
    rejectUnsafePaths(
        adoption,
        [&](const RemoteFile& file) {
            // An empty sub-folder is the whole repository.
            if (subdirectory.empty()) return file.path;
            return file.path.starts_with(subdirectory + "/") ? file.path.substr(subdirectory.size() + 1)
                                                             : "/";
        },
        logger());
    ModelCache::adoptLegacyCache(target, revision, adoption, subdirectory);
    ModelCache::prepareForDownload(target, revision);

    FetchPlan plan(adoption, listing, config);
    const auto& files = plan.files;
    const std::int64_t totalBytes = plan.totalBytes;
    const int n = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(n) + " files in " + subdirectory);
    if (progressHandler) progressHandler({n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n)});
    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, n);

    const std::size_t width = static_cast<std::size_t>(std::max(config.maxConcurrentFiles, 1));
    // Transfers wait on the network, so they get threads of their own rather than the shared compute pool.
    ThreadPool pool(std::min<std::size_t>(width, static_cast<std::size_t>(std::max(n, 1))));
    TaskGroup group(width, stop, pool);
    for (int i = 0; i < n; ++i) {
        group.run([&, i](std::stop_token childStop) {
            const RemoteFile& file = files[static_cast<std::size_t>(i)];
            const fs::path destination = to / file.path;
            ByteCallback onProgress;
            if (file.size > 0 && progressHandler) onProgress = progress.liveBytesCallback(i);
            const bool present = keptWhole(destination);
            if (!present) {
                fs::create_directories(destination.parent_path());
                if (file.size == 0) {
                    createEmptyFile(destination);
                } else {
                    transferFile(repo, file, destination, revision, config, configuration,
                                 std::move(onProgress), childStop, plan);
                }
            }
            const int completed = progress.completeFile(i, file.size);
            if (!present && (completed % 5 == 0 || completed == n)) {
                logger().info("Downloaded " + std::to_string(completed) + "/" + std::to_string(n) + " " +
                              subdirectory + " files");
            }
        });
    }
    group.wait();
    if (subdirectory.ends_with(".mlmodelc")) dropLeftoverPartials(to, {subdirectory});
    logger().info("Downloaded " + subdirectory + " from " + folderName);
}

}  // namespace vocalith
