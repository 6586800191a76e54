#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

namespace vocalith {

// The small files of a Chatterbox model folder (tables, voice, tokenizer) that the loaders fetch one
// by one, and their one repair after a failed read.
class ChatterboxAuxFiles {
public:
    ChatterboxAuxFiles() = delete;

    // Downloads the repository into `root` unless every model and path is under repoDir, then fetches
    // what the download did not bring. `found` begins the cache-hit log line, `downloading` is the other.
    static void ensureAll(const Repo& repo, const std::filesystem::path& root, const std::filesystem::path& repoDir,
                          const std::vector<std::string>& models, const std::vector<std::string>& paths,
                          const std::optional<std::string>& variant, const DownloadProgressHandler& progressHandler,
                          const std::string& found, const std::string& downloading, const std::string& label,
                          const AppLogger& logger);

    // Fetches each path missing under repoDir with one plain GET from the repository's main revision and
    // writes it atomically. Throws ModelRegistry::Error (invalidURL) for an address that is no URL and
    // AssetDownloader::Error (invalidResponse, "<label> <path>") for a status outside 2xx.
    static void ensure(const Repo& repo, const std::filesystem::path& repoDir, const std::vector<std::string>& paths,
                       const std::string& label, const AppLogger& logger);

    // Runs `load`; when it fails and the hub may be reached, deletes the files, fetches them again and
    // runs `load` once more. Offline or cancelled, the first error is thrown as it is.
    template <class Load>
    static auto loadWithRepair(const Repo& repo, const std::filesystem::path& repoDir,
                               const std::vector<std::string>& paths, const std::string& label,
                               const AppLogger& logger, Load&& load) {
        try {
            return load();
        } catch (const std::exception& error) {
            if (ModelHub::offlineMode()) {
                logger.warning(std::string("Offline mode: aux assets failed to load and re-fetch blocked. ") +
                               error.what());
                throw;
            }
            if (RetryPolicy::isCancellation(std::current_exception())) throw;
            logger.warning(std::string("Aux assets failed to load (") + error.what() + "); re-fetching");
        }
        for (const std::string& path : paths) {
            std::error_code ignored;
            std::filesystem::remove(repoDir / path, ignored);
        }
        ensure(repo, repoDir, paths, label, logger);
        return load();
    }
};

}  // namespace vocalith
