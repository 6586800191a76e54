#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// Replaces cached legacy stage bundles that lack flexible-shape information: sets them aside, fetches the
// repository again, and keeps the replacements only when they are sound, else puts the old ones back.
// Repairs of one folder wait for each other; repairs of different folders run side by side.
class KokoroAneModelCacheMigrationCoordinator {
public:
    static constexpr const char* backupSuffix = ".pre-flexible-shape-migration";

    static KokoroAneModelCacheMigrationCoordinator& shared();

    void repairIfNeeded(const Repo& repo, const std::filesystem::path& modelsDirectory,
                        const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler = {});

private:
    KokoroAneModelCacheMigrationCoordinator();

    std::shared_ptr<std::mutex> folderLock(const std::filesystem::path& repoDirectory);
    void recoverInterruptedMigration(const std::filesystem::path& folder, const std::vector<std::string>& names);
    void rollback(const std::vector<std::string>& names, const std::filesystem::path& folder) noexcept;

    AppLogger logger_;
    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<std::mutex>> folderLocks_;
};

}  // namespace vocalith
