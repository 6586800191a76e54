/*
 * Repairs a cached Kokoro stage folder under a per-folder lock, in a fixed order: undo any
 * migration left half-done, find bundles lacking flexible-shape metadata, rename each to a backup
 * name, download the repository again, verify the replacements, then delete the backups or roll
 * back. The backups double as a journal: a leftover backup tells recoverInterruptedMigration that
 * an earlier run stopped midway. One shared instance keeps a map of folder mutexes that only
 * grows.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigrationCoordinator.hpp"

#include <algorithm>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneDownloadSupport.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using kokoroane_download::entryExists;

namespace {

// Example: "Stage.mlmodelc" is set aside as "Stage.mlmodelc.pre-flexible-shape-migration" in the
// same folder.
fs::path backupOf(const fs::path& folder, const std::string& name) {
    return folder / (name + KokoroAneModelCacheMigrationCoordinator::backupSuffix);
}

// Sorted so recovery visits the names in the same order every time, whatever the set's iteration
// order.
std::vector<std::string> sortedStageNames() {
    const auto& names = ModelNames::KokoroAne::requiredCoreMLModels();
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator()
    : logger_(AppLogger::defaultSubsystem(), "KokoroAneModelCacheMigration") {}

KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
    static KokoroAneModelCacheMigrationCoordinator instance;
    return instance;
}

std::shared_ptr<std::mutex> KokoroAneModelCacheMigrationCoordinator::folderLock(
    const fs::path& repoDirectory) {
    std::error_code error;
    // The canonical path is the key, so two spellings of one folder share a lock; if
    // canonicalisation fails, the lexically normalised path is used.
    fs::path key = fs::weakly_canonical(repoDirectory, error);
    if (error) key = repoDirectory.lexically_normal();
    // mutex_ guards only the map; the returned shared_ptr keeps the folder mutex alive, and
    // entries are never erased.
    std::lock_guard lock(mutex_);
    auto& entry = folderLocks_[key];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(const Repo& repo,
                                                             const fs::path& modelsDirectory,
                                                             const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler) {
    // Two repairs of one folder would set aside each other's replacements.
    const auto lock = folderLock(repoDirectory);
    std::lock_guard serial(*lock);

    const std::vector<std::string> names = sortedStageNames();
    // Recovery runs first so backups from an interrupted run are restored before candidates are
    // counted; otherwise a leftover backup would make the rename below fail with file_exists.
    recoverInterruptedMigration(repoDirectory, names);
    const auto candidates = KokoroAneModelCompatibility::existingBundlesRequiringMigration(
        repoDirectory, ModelNames::KokoroAne::requiredCoreMLModels());
    if (candidates.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without flexible-shape metadata: " +
                    joined(candidates));

    std::vector<std::string> moved;
    for (const std::string& name : candidates) {
        try {
            // An existing backup is never overwritten, since it may hold the only copy of an
            // earlier bundle.
            if (entryExists(backupOf(repoDirectory, name)))
                throw fs::filesystem_error("backup already exists", backupOf(repoDirectory, name),
                                           std::make_error_code(std::errc::file_exists));
            fs::rename(repoDirectory / name, backupOf(repoDirectory, name));
        } catch (...) {
            // A failed rename undoes only the renames already done, last first.
            rollback(moved, repoDirectory);
            throw;
        }
        // Recorded only after its rename succeeded, so rollback never touches a bundle that was
        // not moved.
        moved.push_back(name);
    }
    try {
        // With the candidates moved aside, the download runs against the models folder; any
        // failure restores every backup before the error propagates.
        ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaults(),
                           progressHandler);
    } catch (...) {
        rollback(moved, repoDirectory);
        throw;
    }
    std::vector<std::string> stillLacking;
    for (const std::string& name : moved)
        if (!KokoroAneModelCompatibility::hasFlexibleShapes(repoDirectory / name))
            stillLacking.push_back(name);
    // If any replacement still lacks flexible shapes, all moved bundles are restored, not just the
    // failing ones.
    if (!stillLacking.empty()) {
        rollback(moved, repoDirectory);
        throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             joined(stillLacking));
    }
    // Failing to remove a backup is only logged: the new bundles are already in place, and a later
    // recovery pass deletes a backup whose bundle has flexible shapes.
    for (const std::string& name : moved) {
        std::error_code error;
        fs::remove_all(backupOf(repoDirectory, name), error);
        if (error)
            logger_.warning("Could not remove Kokoro ANE migration backup at " +
                            backupOf(repoDirectory, name).string() + ": " + error.message());
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(
    const fs::path& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const fs::path backup = backupOf(folder, name);
        if (!entryExists(backup)) continue;
        const fs::path bundle = folder / name;
        // A backup beside a sound bundle means the earlier run got as far as a good download, so
        // the backup is stale and is only removed.
        if (KokoroAneModelCompatibility::hasFlexibleShapes(bundle)) {
            std::error_code error;
            fs::remove_all(backup, error);
            if (error)
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() +
                                ": " + error.message());
            continue;
        }
        // Otherwise the bundle is partial or missing and the old one goes back; errors here throw,
        // unlike in rollback.
        if (entryExists(bundle)) fs::remove_all(bundle);
        fs::rename(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

void KokoroAneModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& names,
                                                       const fs::path& folder) noexcept {
    // Undoes the moves last-first; being noexcept, it logs every failure and goes on to the next
    // name.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const fs::path bundle = folder / *it;
        const fs::path backup = backupOf(folder, *it);
        std::error_code error;
        if (entryExists(bundle)) {
            fs::remove_all(bundle, error);
            if (error) {
                logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " +
                              error.message());
                // If the replacement cannot be removed, the backup is left where it is instead of
                // being renamed onto it.
                continue;
            }
        }
        if (entryExists(backup)) {
            fs::rename(backup, bundle, error);
            if (error)
                logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " +
                              error.message());
        }
    }
}

}  // namespace vocalith
