/*
 * Fetches the Supertonic-3 repository into a local models root when files are missing, taking the
 * root from the optional directory or the default models folder. ensureModels checks that every
 * required file of a vector-estimator variant is present and otherwise has the model hub download
 * the repository. downloadVoiceStyle checks for one voice file and otherwise pulls the
 * voice_styles subdirectory through a path predicate. Both hold one process-wide mutex across the
 * check and the download, so concurrent callers take turns and later ones find the cached files.
 * Exceptions from the hub are rethrown as downloadFailed errors.
 */
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include <mutex>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// Built once on first use; initialisation of a function-local static is thread-safe in C++11 and
// later.
const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

// Transfers into the repository folder must not overlap: two transfers of one file share its partial
// file, and the first to finish renames it away from under the other. A caller that waits finds the
// files in the cache afterwards.
std::mutex& repositoryMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

fs::path Supertonic3ResourceDownloader::root(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsModelFolder::defaultModelsRoot();
}

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const DownloadProgressHandler& progressHandler) {
    const fs::path modelsRoot = root(directory);
    const fs::path repoDir = modelsRoot / Repo::supertonic3.folderName();
    const auto required = ModelNames::Supertonic3::requiredFiles(veVariant);
    // The lock is taken before the cache check so the check and the download act as one step;
    // checking outside it would let two callers both see a miss.
    std::lock_guard lock(repositoryMutex());
    // Any one missing name among the required set sends the call to the hub download below.
    if (TtsModelFolder::holdsAll(repoDir, TtsModelFolder::NameSet(required.begin(), required.end()))) {
        logger().info("Supertonic-3 assets found in cache at " + repoDir.string());
        return repoDir;
    }
    logger().info("Downloading Supertonic-3 model assets from the model hub\u2026");
    try {
        ModelHub::download(Repo::supertonic3, modelsRoot, veVariant, {}, DownloadConfig::defaults(),
                           progressHandler);
    } catch (const std::exception& error) {
        // Only exceptions derived from std::exception are wrapped with their message; any other
        // exception passes through unchanged.
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return repoDir;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(const Supertonic3Voice& voice,
                                                           const std::optional<fs::path>& directory,
                                                           const DownloadProgressHandler& progressHandler) {
    const fs::path repoDir = root(directory) / Repo::supertonic3.folderName();
    const std::string relative = voice.fileName();
    const fs::path file = repoDir / relative;
    // Receives filesystem errors, so is_regular_file reports false instead of throwing.
    std::error_code error;
    std::lock_guard lock(repositoryMutex());
    if (fs::is_regular_file(file, error)) {
        logger().info("Supertonic-3 voice " + voice.rawValue() + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + voice.rawValue() + " from the model hub\u2026");
    try {
        // The predicate compares each hub path with this voice's relative name, e.g.
        // voice_styles/F2.json for F2, and returns false only for that path.
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", repoDir, DownloadConfig::defaults(),
                                       progressHandler,
                                       [&](const std::string& path) { return path != relative; });
    } catch (const std::exception& failure) {
        throw Supertonic3Error::downloadFailed("voice " + voice.rawValue() + ": " + failure.what());
    }
    // Checked again so that a hub call which finishes without producing this file still ends in
    // downloadFailed rather than returning a path to nothing.
    if (!fs::is_regular_file(file, error))
        throw Supertonic3Error::downloadFailed("voice " + voice.rawValue() + " missing after download");
    return file;
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(
    const Supertonic3Voice& voice, const std::optional<fs::path>& directory,
    const DownloadProgressHandler& progressHandler) {
    // Finds or fetches the file first, then decodes it; load's own Supertonic3Error kinds
    // propagate unchanged.
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace vocalith
