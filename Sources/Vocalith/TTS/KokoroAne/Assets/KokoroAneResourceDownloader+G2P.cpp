/*
 * Fetches the text front-end data for Mandarin, Japanese and the multilingual G2P model into the
 * Kokoro cache, one file or bundle at a time, skipping whatever is already on disk. Small single
 * files go through directFetch, a size-capped GET written atomically. Japanese dictionary files go
 * through AssetDownloader, with a check run before each file is moved into place. Compiled bundles
 * come through the hub's subdirectory download. The Mandarin and Japanese base data throw on
 * failure, while the jieba HMM and g2pW data are optional and report their absence as nullopt so
 * the caller can run with less.
 */
#include <algorithm>
#include <vector>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneDownloadSupport.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using namespace kokoroane_download;

namespace {

using Downloader = KokoroAneResourceDownloader;

// One plain GET of <remoteFolder>/<name>, written atomically to <folder>/<name>. The dictionaries and
// tables fetched this way are a few megabytes; a larger body is refused before it fills memory.
void directFetch(const std::string& remoteFolder, const std::string& name, const std::string& description,
                 const fs::path& folder) {
    // The address is resolved inside the Kokoro repository, so remoteFolder is a folder path
    // within it, not a full address.
    const std::string address = Downloader::resolveAddress(remoteFolder + "/" + name);
    const std::string body = AssetDownloader::fetchData(address, description, HFClient::session(), logger(),
                                                        {}, KokoroAneConstants::maxDirectAssetBytes);
    // The file appears only once the whole body is in hand, so a failed transfer leaves nothing
    // for the presence checks to take as cached.
    AtomicFile::write(folder / name, body);
    logger().info("Cached " + name + " (" + std::to_string(body.size() / 1024) + " KB)");
}

}  // namespace

// A bundle counts as complete when both of these files exist; their contents are not inspected.
const std::vector<std::string>& KokoroAneResourceDownloader::compiledBundleFiles() {
    static const std::vector<std::string> files = {"model.json", "model.pt"};
    return files;
}

// Presence alone decides, and an existing file is never re-read or re-validated. A fetch failure
// propagates and can leave a partly filled folder; a later call fetches only the files still
// missing.
fs::path KokoroAneResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory,
                                                        const DownloadProgressHandler&) {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    if (!entryExists(folder)) fs::create_directories(folder);
    for (const char* name :
         {KokoroAneConstants::g2pPinyinPhrasesFile, KokoroAneConstants::g2pPinyinSingleFile}) {
        if (entryExists(folder / name)) continue;
        logger().info(std::string("Downloading Mandarin G2P asset '") + name + "' from " +
                      KokoroAneConstants::g2pRemoteRepo() + "/ANE-zh/assets/...");
        directFetch(KokoroAneConstants::g2pRemoteSubdir, name, std::string("Mandarin G2P asset ") + name,
                    folder);
    }
    return folder;
}

// The three HMM tables are needed together. The first one that cannot be fetched ends the call
// with nullopt, while tables fetched before it stay cached and are skipped next time.
std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinJiebaHmm(
    const fs::path& repoDirectory) noexcept {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    try {
        if (!entryExists(folder)) fs::create_directories(folder);
    } catch (const std::exception& error) {
        logger().warning(std::string("Could not create jieba HMM cache dir: ") + error.what());
        return std::nullopt;
    }
    for (const char* name : {KokoroAneConstants::jiebaHmmStartFile, KokoroAneConstants::jiebaHmmTransFile,
                             KokoroAneConstants::jiebaHmmEmitFile}) {
        if (entryExists(folder / name)) continue;
        try {
            logger().info(std::string("Downloading jieba HMM asset '") + name + "' from " +
                          KokoroAneConstants::g2pRemoteRepo() + "/ANE-zh/assets/...");
            directFetch(KokoroAneConstants::g2pRemoteSubdir, name, std::string("jieba HMM asset ") + name,
                        folder);
        } catch (...) {
            logger().warning(std::string("Jieba HMM asset '") + name + "' unavailable (" +
                             describeError(std::current_exception()) + "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

// Only the vocabulary and the polyphonic character list are fetched here. Any failure, including
// failing to create the folder, is reported at info level and gives nullopt rather than an
// exception.
std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinG2pw(
    const fs::path& repoDirectory) noexcept {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pwSubdir;
    try {
        if (!entryExists(folder)) fs::create_directories(folder);
    } catch (const std::exception& error) {
        logger().info(std::string("g2pW assets unavailable (could not create cache dir: ") + error.what() +
                      ")");
        return std::nullopt;
    }
    for (const char* name :
         {KokoroAneConstants::g2pwVocabFile, KokoroAneConstants::g2pwPolyphonicCharsFile}) {
        if (entryExists(folder / name)) continue;
        try {
            directFetch(KokoroAneConstants::g2pwRemoteSubdir, name,
                        std::string("Mandarin g2pW asset ") + name, folder);
        } catch (...) {
            logger().info(std::string("g2pW asset '") + name + "' unavailable (" +
                          describeError(std::current_exception()) +
                          ") \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // The model bundle is looked for but never downloaded by this method. Its absence still gives
    // nullopt even when both small files are in place, so Mandarin G2P runs without g2pW.
    const fs::path bundle = folder / KokoroAneConstants::g2pwModelBundle;
    if (entryExists(bundle)) return folder;
    logger().info("g2pW model bundle missing at " + bundle.string() +
                  " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
}

// Unlike the other front-end folders, every cached Japanese file is validated on each call. A
// download failure or a rejected fresh file propagates as an exception.
fs::path KokoroAneResourceDownloader::ensureJapaneseG2P(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    if (!entryExists(folder)) fs::create_directories(folder);
    for (const std::string& name : KokoroAneConstants::japaneseG2PFiles()) {
        const fs::path file = folder / name;
        if (entryExists(file)) {
            try {
                JapaneseMecabDictionary::validateAsset(name, file);
                continue;
            } catch (const std::exception& error) {
                logger().warning("Cached Japanese G2P asset '" + name + "' rejected (" + error.what() +
                                 "); re-downloading");
            }
            // A rejected file that stays would be skipped by the download and handed on as good.
            fs::remove_all(file);
        }
        logger().info("Downloading Japanese G2P asset '" + name + "' from " +
                      KokoroAneConstants::g2pRemoteRepo() + "/ANE-ja/assets/...");
        const std::string address =
            resolveAddress(std::string(KokoroAneConstants::japaneseG2PRemoteSubdir) + "/" + name);
        // A fresh file is checked before it takes the cached file's place, so a bad answer never lands.
        const auto checkThenMove = [name](const fs::path& temporary, const fs::path& destination) {
            JapaneseMecabDictionary::validateAsset(name, temporary);
            AssetDownloader::defaultFileMover(temporary, destination);
        };
        AssetDownloader::Descriptor descriptor{"Japanese G2P asset " + name, address, file, true,
                                               AssetDownloader::TransferMode::file(checkThenMove)};
        // ensure writes through the mover above, so when validateAsset throws there, the fresh
        // file never replaces the destination and the call fails.
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
    }
    return folder;
}

// A bundle missing either compiled file is fetched whole again through the hub's subdirectory
// download, with the progress handler passed through.
void KokoroAneResourceDownloader::ensureMultilingualG2PAssets(
    const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    const fs::path kokoroFolder = modelsDirectory(directory) / Repo::kokoro.folderName();
    const auto& required = ModelNames::MultilingualG2P::requiredModels();
    // The required names are copied and sorted so that bundles download in a fixed order, whatever
    // the iteration order of the returned collection.
    std::vector<std::string> bundles(required.begin(), required.end());
    std::sort(bundles.begin(), bundles.end());
    for (const std::string& bundle : bundles) {
        const bool complete =
            std::all_of(compiledBundleFiles().begin(), compiledBundleFiles().end(),
                        [&](const std::string& file) { return entryExists(kokoroFolder / bundle / file); });
        if (complete) continue;
        logger().info("Downloading " + bundle + " from the model hub...");
        ModelHub::downloadSubdirectory(Repo::kokoro, bundle, kokoroFolder, DownloadConfig::defaults(),
                                       progressHandler);
    }
}

}  // namespace vocalith
