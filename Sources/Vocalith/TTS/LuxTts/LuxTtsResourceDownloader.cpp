/*
 * Resolves where a LuxTts variant's files live and downloads them if any are missing. The root is
 * either the caller's folder or a Models folder under the TTS cache. Hub errors are rethrown as
 * downloadFailed.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace vocalith {
namespace fs = std::filesystem;

namespace {

// A function-local static gives one logger, built on first use.
const AppLogger& logger() {
    static const AppLogger instance("LuxTtsResourceDownloader");
    return instance;
}

}  // namespace

fs::path LuxTtsResourceDownloader::defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    // create_directories also creates missing parents and does nothing if the folder already
    // exists.
    fs::create_directories(root);
    return root;
}

fs::path LuxTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                const std::string& variant,
                                                const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path repoFolder = root / Repo::luxtts.folderName();
    // The download is skipped only when no required file of this variant is missing.
    if (ModelCache::missingModels(repoFolder, ModelNames::LuxTts::requiredFiles(variant)).empty()) {
        logger().info("LuxTTS assets found in cache at " + repoFolder.string());
        return repoFolder;
    }
    logger().info("Downloading LuxTTS model assets (" + variant + "/) from the model hub\u2026");
    try {
        // Files are downloaded into root, and the repository folder under it is returned without
        // rechecking its files. A file still missing then shows up when the store loads it, as
        // modelFileNotFound.
        ModelHub::download(Repo::luxtts, root, variant, {}, DownloadConfig::defaults(), progressHandler);
    } catch (const std::exception& error) {
        throw LuxTtsError::downloadFailed(error.what());
    }
    return repoFolder;
}

}  // namespace vocalith
