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
    static IncludeRule repoIncludeRule(const std::optional<std::string>& subPath,
                                       std::vector<std::string> patterns);

    // The listing extended by the hub entries of local files that an unmarked pinned folder holds, so that
    // adoption can compare them; the listing itself when there is nothing to adopt.
    static std::vector<RemoteFile> filesForLegacyAdoption(const std::vector<RemoteFile>& listing,
                                                          const std::filesystem::path& repoFolder,
                                                          const Repo& repo, const std::string& revision,
                                                          const std::optional<std::string>& subPath,
                                                          bool includeRepoRootFiles,
                                                          const HFTreeLister::FetchFunction& fetch);

    static void clearCache(const Repo& repo, const std::filesystem::path& directory) noexcept;
    static void clearAllCaches() noexcept;
    // Whether a load error puts the fault in the cached files (a corrupt or missing model), so that a
    // fresh copy could help; false for cancellations, network trouble, a missing backend and the like.
    static bool loadErrorBlamesFiles(const std::exception_ptr& error);
    // After a second failed load: logs whether the local files are shorter than the hub says.
    static void logLoadFailureSizeDiagnosis(const Repo& repo, const std::filesystem::path& directory,
                                            const NameSet& requiredFiles) noexcept;

    // The damaged-model policy, shared by every loader of cached model files. `error` is what loading
    // `suspects` (names relative to the repository folder: compiled models or plain files) threw.
    // - An error the files do not explain (see loadErrorBlamesFiles) is rethrown; nothing is touched.
    // - Otherwise the damaged names are the file the error names, else the suspects, and they are
    //   repaired with repairDamaged(): without permission to download this throws
    //   DownloadError::modelDamaged, with it the damaged files are replaced by fresh copies.
    // - When every file already matches the hub's copy, a fresh one cannot help: `error` is rethrown.
    // On return the caller loads again, once.
    static void recoverFromLoadFailure(const Repo& repo, const std::filesystem::path& directory,
                                       const NameSet& suspects, const std::exception_ptr& error,
                                       const DownloadConfig& config = DownloadConfig::defaults(),
                                       std::stop_token stop = {});

    // Replaces the damaged files below `names` (relative to the repository folder) of directory/
    // folderName, `reason` saying what is wrong with them:
    // - offline (no permission to download): throws DownloadError::modelDamaged; nothing is deleted and
    //   no request is made;
    // - online: lists the names on the hub and fetches every listed file whose local copy differs from
    //   the listing into a staging folder; only when all have arrived and passed their checks are they
    //   moved into place, each over its damaged copy. Files that match the hub, and the rest of the
    //   folder, are left alone. A listing or fetch that fails, or a hub that lists nothing under the
    //   names, leaves the folder as it was and throws DownloadError::modelDamaged (a cancellation is
    //   rethrown as it is).
    // Returns the relative paths replaced; empty when every listed file already matches the hub.
    static std::vector<std::string> repairDamaged(const Repo& repo, const std::filesystem::path& directory,
                                                  const NameSet& names, const std::string& reason,
                                                  const DownloadConfig& config = DownloadConfig::defaults(),
                                                  std::stop_token stop = {});

    // Fetches the repository's required files (plus `additionalModelNames`) into directory/folderName,
    // one file at a time. Progress runs from 0 to 0.5.
    static void download(
        const Repo& repo, const std::filesystem::path& to,
        const std::optional<std::string>& variant = std::nullopt, const NameSet& additionalModelNames = {},
        const DownloadConfig& config = DownloadConfig::defaults(),
        const DownloadProgressHandler& progressHandler = {},
        const std::optional<platform::net::SessionConfiguration>& configuration = std::nullopt,
        std::stop_token stop = {});

    // Fetches every file below `subdirectory` of the repository to `to`/<its repository path>, up to
    // `config.maxConcurrentFiles` at once. Progress runs from 0 to 1.
    static void downloadSubdirectory(
        const Repo& repo, const std::string& subdirectory, const std::filesystem::path& to,
        const DownloadConfig& config = DownloadConfig::defaults(),
        const DownloadProgressHandler& progressHandler = {},
        const std::function<bool(const std::string&)>& shouldSkip = {},
        const std::optional<platform::net::SessionConfiguration>& configuration = std::nullopt,
        std::stop_token stop = {});

    // Loads compiled models by name, downloading what is missing; a model that is there but fails to
    // load goes through recoverFromLoadFailure() and is loaded again (each model repaired once).
    static LoadedModels loadModels(const Repo& repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory,
                                   platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const DownloadConfig& config = DownloadConfig::defaults(),
                                   const DownloadProgressHandler& progressHandler = {},
                                   std::stop_token stop = {});

    // Whether the named files of a repository folder would load: each is complete
    // (ModelCache::isComplete) and each compiled model passes the checks its load makes of the files
    // before running anything (platform::ml::Model::checkBundle). Reads every program through; never
    // loads one, logs or throws.
    static bool filesWouldLoad(const std::filesystem::path& repoFolder, const NameSet& names) noexcept;

    // The same cache check, download and recovery around the caller's own loader.
    template <class Load>
    static std::invoke_result_t<Load&> loadWithRecovery(
        const Repo& repo, const std::filesystem::path& directory, const NameSet& requiredFiles,
        const std::optional<std::string>& variant, const DownloadConfig& config,
        const DownloadProgressHandler& progressHandler, Load&& load, std::stop_token stop = {}) {
        logHostOnce();
        prepareForLoad(repo, directory, requiredFiles, variant, config, progressHandler, stop);
        try {
            return load();
        } catch (...) {
            recoverFromLoadFailure(repo, directory, requiredFiles, std::current_exception(), config, stop);
        }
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
    // The cache check: the names wanting in the folder (ModelCache::incompleteFiles), or every name when
    // the marker does not vouch for it.
    static std::vector<std::string> namesWanting(const Repo& repo, const std::filesystem::path& repoFolder,
                                                 const NameSet& names);
    // Downloads what the cache check finds wanting (offline: throws modelMissing). Failures here are
    // hub or file-system failures, never a reason to purge the cache.
    static void prepareForLoad(const Repo& repo, const std::filesystem::path& directory,
                               const NameSet& namesToCheck, const std::optional<std::string>& variant,
                               const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                               const std::stop_token& stop, Flavour flavour = Flavour::files);
    // Removes the staging folders of repairs that ended without cleaning up (a killed process): a repair
    // holds a lock on its folder while it runs, so only folders no one holds are removed.
    static void sweepStaleRepairs(const std::filesystem::path& repoFolder) noexcept;
    static void afterSecondFailure(const Repo& repo, const std::filesystem::path& directory,
                                   const NameSet& names, const std::exception_ptr& error) noexcept;
    // `loading` holds the name being loaded when it throws.
    static LoadedModels loadPresentModels(const std::vector<std::string>& modelNames,
                                          const std::filesystem::path& repoFolder,
                                          platform::ml::ComputeUnits computeUnits,
                                          const DownloadProgressHandler& progressHandler,
                                          std::string& loading);
};

}  // namespace vocalith
