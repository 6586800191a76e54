/*
 * Finds the variant's repository folder under the given directory, or under StyleTTS2's default
 * cache root. If every required model name is present there, it returns the folder straight away.
 * Otherwise it downloads the whole repository into the base folder with default settings and
 * returns the same path.
 */
#include "Vocalith/TTS/Mirova/MirovaResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Mirova/MirovaError.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

namespace vocalith {

namespace fs = std::filesystem;

fs::path MirovaResourceDownloader::ensureModels(MirovaVariant variant,
                                                const std::optional<fs::path>& directory,
                                                const DownloadProgressHandler& progressHandler) {
    static const AppLogger logger("MirovaResourceDownloader");
    const fs::path base = directory ? *directory : StyleTTS2ResourceDownloader::defaultCacheRoot();
    const Repo repo = variant.repo();
    const fs::path repoFolder = base / repo.folderName();
    // A single missing name, or a status that cannot be read, marks the cache incomplete and stops
    // the scan.
    bool complete = true;
    for (const std::string& name : ModelNames::Mirova::requiredModels()) {
        std::error_code error;
        if (fs::symlink_status(repoFolder / name, error).type() == fs::file_type::not_found || error) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger.info("Mirova " + variant.rawValue() + " models found in cache at " + repoFolder.string());
        return repoFolder;
    }
    logger.info("Downloading Mirova " + variant.rawValue() + " models from the model hub\u2026");
    try {
        // Any std::exception from the hub becomes downloadFailed with its message. The returned
        // path is the one computed above, so a file still absent surfaces later as
        // modelFileNotFound when the store loads it.
        ModelHub::download(repo, base, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    } catch (const std::exception& error) {
        throw MirovaError::downloadFailed(error.what());
    }
    return repoFolder;
}

}  // namespace vocalith
