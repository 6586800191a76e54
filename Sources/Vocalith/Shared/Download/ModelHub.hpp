#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/Net/Response.hpp"
#include "Platform/Net/SessionConfiguration.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/HFTreeLister.hpp"

namespace platform::net {
class Session;
}

namespace vocalith {

class AppLogger;

// Repository downloads, small hub fetches, cache clearing and model loading with recovery.
// Every operation blocks its caller; a stop request on the given token cancels transfers and waits.
class ModelHub {
public:
    using NameSet = std::unordered_set<std::string>;
    using IncludeRule = std::function<bool(const std::string& path, bool isDirectory)>;
    using LoadedModels = std::unordered_map<std::string, std::shared_ptr<platform::ml::Model>>;

    ModelHub() = delete;

    // The process-wide switch that forbids hub access (the same value as HFClient::offlineMode).
    static bool offlineMode();
    static void setOfflineMode(bool offline);
    static platform::net::Session& session();

    // One body from the hub, retried and checked like a file download.
    static std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts = 4,
                                 double minBackoff = 1.0, std::stop_token stop = {});
    struct FetchResult {
        std::string body;
        int statusCode = 0;
        platform::net::Response response;  // headers included, for paging links
    };
    // One authorised request; any status is returned as it came.
    static FetchResult fetchWithAuth(const std::string& url, std::stop_token stop = {});

    // Which listing entries belong to a model set: patterns are "<subPath>/<name>/" or "<name>/".
    static IncludeRule repoIncludeRule(const std::optional<std::string>& subPath, std::vector<std::string> patterns);

    // The listing extended by the hub entries of local files that an unmarked pinned folder holds, so that
    // adoption can compare them; the listing itself when there is nothing to adopt.
    static std::vector<RemoteFile> filesForLegacyAdoption(const std::vector<RemoteFile>& listing,
                                                          const std::filesystem::path& repoFolder, const Repo& repo,
                                                          const std::string& revision,
                                                          const std::optional<std::string>& subPath,
                                                          bool includeRepoRootFiles,
                                                          const HFTreeLister::FetchFunction& fetch);

    static void clearCache(const Repo& repo, const std::filesystem::path& directory) noexcept;
    static void clearAllCaches() noexcept;
    // Whether a load error puts the fault in the cached files (a corrupt or missing model), so that deleting
    // and fetching them again could help; false for cancellations, network trouble, a missing backend and
    // the like, and whenever the offline switch is on.
    static bool loadErrorJustifiesPurge(const std::exception_ptr& error);
    // After a second failed load: logs whether the local files are shorter than the hub says.
    static void logLoadFailureSizeDiagnosis(const Repo& repo, const std::filesystem::path& directory,
                                            const NameSet& requiredFiles) noexcept;

    // Fetches the repository's required files (plus `additionalModelNames`) into directory/folderName,
    // one file at a time. Progress runs from 0 to 0.5.
    static void download(const Repo& repo, const std::filesystem::path& to,
                         const std::optional<std::string>& variant = std::nullopt,
                         const NameSet& additionalModelNames = {}, const DownloadConfig& config = DownloadConfig::defaults(),
                         const DownloadProgressHandler& progressHandler = {},
                         const std::optional<platform::net::SessionConfiguration>& configuration = std::nullopt,
                         std::stop_token stop = {});

    // Fetches every file below `subdirectory` of the repository to `to`/<its repository path>, up to
    // `config.maxConcurrentFiles` at once. Progress runs from 0 to 1.
    static void downloadSubdirectory(const Repo& repo, const std::string& subdirectory, const std::filesystem::path& to,
                                     const DownloadConfig& config = DownloadConfig::defaults(),
                                     const DownloadProgressHandler& progressHandler = {},
                                     const std::function<bool(const std::string&)>& shouldSkip = {},
                                     const std::optional<platform::net::SessionConfiguration>& configuration = std::nullopt,
                                     std::stop_token stop = {});

    // Loads compiled models by name, downloading what is missing; when models that are there fail to load,
    // those files are deleted, downloaded again and loaded once more.
    static LoadedModels loadModels(const Repo& repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory,
                                   platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const DownloadConfig& config = DownloadConfig::defaults(),
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // The same cache check, download and recovery around the caller's own loader.
    template <class Load>
    static std::invoke_result_t<Load&> loadWithRecovery(const Repo& repo, const std::filesystem::path& directory,
                                                        const NameSet& requiredFiles,
                                                        const std::optional<std::string>& variant,
                                                        const DownloadConfig& config,
                                                        const DownloadProgressHandler& progressHandler, Load&& load,
                                                        std::stop_token stop = {}) {
        logHostOnce();
        prepareForLoad(repo, directory, requiredFiles, variant, config, progressHandler, stop);
        std::exception_ptr first;
        try {
            return load();
        } catch (...) {
            first = std::current_exception();
        }
        decideRecovery(repo, directory, requiredFiles, first);
        prepareForLoad(repo, directory, requiredFiles, variant, config, progressHandler, stop);
        try {
            return load();
        } catch (...) {
            afterSecondFailure(repo, directory, requiredFiles, std::current_exception());
            throw;
        }
    }

private:
    static const AppLogger& logger();
    static void logHostOnce();
    enum class Flavour { models, files };
    // The cache check: the names wanting in the folder, or every name when the marker does not vouch
    // for it. `checkLayout` picks incompleteFiles over missingModels.
    static std::vector<std::string> namesWanting(const Repo& repo, const std::filesystem::path& repoFolder,
                                                 const NameSet& names, bool checkLayout);
    // Downloads what the cache check finds wanting (offline: throws modelMissing). Failures here are
    // hub or file-system failures, never a reason to purge the cache.
    static void prepareForLoad(const Repo& repo, const std::filesystem::path& directory, const NameSet& namesToCheck,
                               const std::optional<std::string>& variant, const DownloadConfig& config,
                               const DownloadProgressHandler& progressHandler, const std::stop_token& stop,
                               Flavour flavour = Flavour::files);
    // Rethrows `error` unless the cache should be purged and fetched again; purges it then.
    // Rethrows what the cache does not explain; otherwise deletes the named files of the repository
    // folder (not the folder, which other loads may share) so that they are fetched again.
    static void decideRecovery(const Repo& repo, const std::filesystem::path& directory, const NameSet& failedFiles,
                               const std::exception_ptr& error);
    static void afterSecondFailure(const Repo& repo, const std::filesystem::path& directory, const NameSet& names,
                                   const std::exception_ptr& error) noexcept;
    static LoadedModels loadPresentModels(const Repo& repo, const std::vector<std::string>& modelNames,
                                          const std::filesystem::path& repoFolder,
                                          platform::ml::ComputeUnits computeUnits,
                                          const DownloadProgressHandler& progressHandler);
};

}  // namespace vocalith
