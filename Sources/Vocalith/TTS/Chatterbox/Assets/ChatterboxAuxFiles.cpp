/*
 * Makes sure a model repository folder holds its compiled models and auxiliary files before the
 * loaders read them. ensureAll checks the folder against the combined set of model and path names.
 * On any miss it runs the full hub download into the models root, then calls ensure, which fetches
 * each path still absent one file at a time from the repository's main revision.
 */
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxAuxFiles.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

namespace vocalith {

namespace fs = std::filesystem;

void ChatterboxAuxFiles::ensureAll(const Repo& repo, const fs::path& root, const fs::path& repoDir,
                                   const std::vector<std::string>& models, const std::vector<std::string>& paths,
                                   const std::optional<std::string>& variant,
                                   const DownloadProgressHandler& progressHandler, const std::string& found,
                                   const std::string& downloading, const std::string& label,
                                   const AppLogger& logger) {
    // Model and aux names share one set, so a duplicate is checked once, and a single missing
    // entry sends the whole repository to the hub.
    TtsModelFolder::NameSet required(models.begin(), models.end());
    required.insert(paths.begin(), paths.end());
    if (TtsModelFolder::holdsAll(repoDir, required)) {
        logger.info(found + repoDir.string());
        return;
    }
    logger.info(downloading);
    ModelHub::download(repo, root, variant, {}, DownloadConfig::defaults(), progressHandler);
    ensure(repo, repoDir, paths, label, logger);
}

void ChatterboxAuxFiles::ensure(const Repo& repo, const fs::path& repoDir, const std::vector<std::string>& paths,
                                const std::string& label, const AppLogger& logger) {
    for (const std::string& path : paths) {
        const fs::path file = repoDir / path;
        std::error_code error;
        // An existence check that fails sets `error` and yields false, so that file is fetched
        // again.
        if (fs::exists(file, error)) continue;
        fs::create_directories(file.parent_path());
        const std::string url =
            ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(repo.remotePath()) + "/resolve/main/" + path;
        if (!url.starts_with("http://") && !url.starts_with("https://"))
            throw ModelRegistry::Error::invalidURL(url);
        // A plain GET: the user's hub token is not sent for these files.
        AtomicFile::write(file, AssetDownloader::fetchData(url, label + " " + path, HFClient::session(), logger));
    }
}

}  // namespace vocalith
