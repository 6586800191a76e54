/*
 * Checks the local cache for StyleTTS2 and G2P files and downloads only what is absent. Default
 * models and G2P assets go under a caller-given root or the default models root. Bucket models go
 * into an existing repository folder whose root is derived from that folder. The lexicon file
 * always sits under the default root. Download errors are rethrown as StyleTTS2Error
 * downloadFailed carrying the cause.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

#include <string>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// The logger is created on first use and then shared by all functions here.
const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// symlink_status counts a dangling link as present. A status error counts as absent.
bool styleTTS2ResourceDownloaderEntryExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

bool allPresent(const fs::path& folder, const ModelNames::NameSet& names) {
    for (const std::string& name : names)
        if (!styleTTS2ResourceDownloaderEntryExists(folder / name)) return false;
    return true;
}

}  // namespace

// Creates the Models folder on first use so downloads have a destination.
fs::path StyleTTS2ResourceDownloader::defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!styleTTS2ResourceDownloaderEntryExists(root)) fs::create_directories(root);
    return root;
}

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const DownloadProgressHandler& progressHandler) {
    // The explicit directory is used as given; only the default root is created here.
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path repoFolder = root / Repo::styletts2.folderName();
    // When every required model is present, nothing touches the network. Otherwise the whole
    // repository is requested, and the folder is returned without a second check.
    if (allPresent(repoFolder, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + repoFolder.string());
        return repoFolder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from the model hub\u2026");
    try {
        ModelHub::download(Repo::styletts2, root, std::nullopt, {}, DownloadConfig::defaults(),
                           progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(error.what());
    }
    return repoFolder;
}

void StyleTTS2ResourceDownloader::ensureBucket(int t, const fs::path& repoDirectory) {
    const ModelNames::NameSet files = ModelNames::StyleTTS2::bucketModels(t);
    // Bucket sizes with no listed files are refused before any filesystem or network access.
    if (files.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    size_t missing = 0;
    for (const std::string& name : files)
        if (!styleTTS2ResourceDownloaderEntryExists(repoDirectory / name)) ++missing;
    if (missing == 0) return;
    logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing) +
                  " bundles)");
    // The models root is the repository folder less the components of the repository's folder name.
    fs::path root = repoDirectory;
    // Each component of the folder name removes one parent. A two-component name, for example,
    // climbs two levels to reach the root the hub download expects.
    for (const fs::path& part : fs::path(Repo::styletts2.folderName())) {
        (void)part;
        root = root.parent_path();
    }
    try {
        // The bucket request passes "t" plus the size, for example "t128" for T=128.
        ModelHub::download(Repo::styletts2, root, "t" + std::to_string(t), {}, DownloadConfig::defaults());
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(t) + " \u2014 " + error.what());
    }
}

fs::path StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                      const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path folder = root / Repo::kokoro.folderName();
    // Skips the download when all required G2P files already exist in the kokoro folder.
    if (allPresent(folder, ModelNames::G2P::requiredModels())) return folder;
    logger().info("Downloading kokoro G2P model assets (g2p-only variant) from the model hub\u2026");
    try {
        ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, DownloadConfig::defaults(),
                           progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what());
    }
    return folder;
}

// Ignores any caller directory and creates the kokoro folder under the default root even when
// nothing is downloaded.
fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
    const fs::path folder = defaultCacheRoot() / Repo::kokoro.folderName();
    fs::create_directories(folder);
    const fs::path file = folder / LexiconAssetCache::fileName;
    if (styleTTS2ResourceDownloaderEntryExists(file)) return folder;
    try {
        // The file's address is resolved on the "main" reference of the G2P remote repository. It
        // is then fetched through the hub client's session into the folder.
        const std::string address = ModelRegistry::resolveModel(KokoroAneConstants::g2pRemoteRepo(),
                                                                LexiconAssetCache::fileName, "main")
                                        .absoluteString();
        AssetDownloader::Descriptor descriptor{
            LexiconAssetCache::fileName, address, file, true,
            AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(std::string(LexiconAssetCache::fileName) + ": " + error.what());
    }
    return folder;
}

}  // namespace vocalith
