/*
 * Finds cache locations and fetches the files the Kokoro chain needs. Stage bundles come through
 * the hub download after any cache repair. Voice packs come by plain GET, with a fallback that
 * converts a JSON pack into the binary layout. The English lexicon and G2P model come last. Every
 * location derives from modelsDirectory, so a caller-supplied directory and the default cache root
 * lead to the same layout underneath. Failures throw, except in ensureEnglishLexicon, which turns
 * any error into nullopt, and in the two quiet helpers that let ensureVoicePack move on to its
 * next source.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneDownloadSupport.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using namespace kokoroane_download;

namespace {

// A JSON voice pack is a few megabytes of decimal text.
constexpr size_t maxVoiceJSONBytes = size_t{64} << 20;

// The body of one plain GET when it answered 2xx; nothing on any transport or HTTP trouble.
std::optional<std::string> fetchQuietly(const std::string& address, size_t maxBytes) {
    // Transport errors and non-2xx answers both give nullopt, and the reason is dropped.
    // ensureVoicePack then tries its next source, and its final voiceNotFound error is all the
    // caller sees.
    try {
        auto result = HFClient::session().data(platform::net::Request(address), {}, maxBytes);
        if (!result.response.isSuccess()) return std::nullopt;
        return std::move(result.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A registry error while building the address only skips this source; it does not end the voice
// lookup.
std::optional<std::string> voiceAddress(const std::string& remotePath) {
    try {
        return KokoroAneResourceDownloader::resolveAddress(remotePath);
    } catch (const ModelRegistry::Error&) {
        return std::nullopt;
    }
}

}  // namespace

// A given directory is used as is and not created here. The default is the root made by
// TtsCacheDirectory::ensure, joined with "Models".
fs::path KokoroAneResourceDownloader::modelsDirectory(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsCacheDirectory::ensure() / modelsSubdirectory;
}

// Every address built here points at the "main" revision of the G2P remote repository, so files
// fetched through it follow that branch, not a fixed commit.
std::string KokoroAneResourceDownloader::resolveAddress(const std::string& path) {
    return ModelRegistry::resolveModel(KokoroAneConstants::g2pRemoteRepo(), path, "main").absoluteString();
}

// Works one user-perceived character at a time and keeps the whole character when its first scalar
// is "_", a letter or a digit. For example, "af heart!" becomes "afheart" and "../x" becomes "x",
// so no separator or dot survives into the file name.
std::string KokoroAneResourceDownloader::voiceIdentifier(const std::string& voice) {
    std::string id;
    for (std::string_view character : TtsText::characters(voice)) {
        const char32_t first = TtsText::firstScalar(character);
        if (first == U'_' || TtsText::isLetter(first) || TtsText::isNumeric(first)) id += character;
    }
    return id;
}

fs::path KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant variant,
                                                          const std::optional<fs::path>& directory) {
    return modelsDirectory(directory) / variant.repo().folderName();
}

// Repair runs before the presence test, so anything it changes is judged by that test. When any
// required name is absent, the hub download is asked for the whole repository.
fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant,
                                                   const std::optional<fs::path>& directory,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path models = modelsDirectory(directory);
    const Repo repo = variant.repo();
    // Passing the models path fills the optional, so the repository folder sits under the same
    // models directory the download targets.
    const fs::path repoFolder = repositoryDirectory(variant, models);
    KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(repo, models, repoFolder,
                                                                     progressHandler);
    const auto required = ModelNames::getRequiredModelNames(repo, std::nullopt);
    if (allPresent(repoFolder, required)) {
        logger().info("Kokoro models (" + variant.rawValue() + ") found in cache at " + repoFolder.string());
        return repoFolder;
    }
    logger().info("Downloading Kokoro models (" + variant.rawValue() + ") from the model hub...");
    ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    return repoFolder;
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(const std::string& voice, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant) {
    const std::string id = voiceIdentifier(voice);
    if (id.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    // Variants that use a voices subfolder keep the pack at voices/<id>.bin; the others keep it as
    // <id>.bin at the repository folder's top. The same relative path is requested under the
    // variant's subpath.
    const std::string relative = variant.useVoicesSubdir() ? "voices/" + id + ".bin" : id + ".bin";
    const fs::path destination = repoDirectory / relative;

    std::error_code sizeError;
    const std::uintmax_t cachedSize = fs::file_size(destination, sizeError);
    // Only an exact size counts as cached: 510 × 256 × 4 = 522240 bytes. A missing file sets
    // sizeError and falls through to the download.
    if (!sizeError && cachedSize == voicePackByteCount) return destination;
    if (entryExists(destination)) {
        // A pack of the wrong size cannot be read; fetch it again rather than fail every load.
        logger().warning("Cached voice pack '" + id + "' at " + destination.string() + " is not " +
                         std::to_string(voicePackByteCount) + " bytes; fetching it again");
    }
    // Offline mode is tested only after the cache, so a cached pack of the right size still loads
    // offline.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("ensureVoicePack(" + id + ")");
    if (!entryExists(destination.parent_path())) fs::create_directories(destination.parent_path());
    logger().info("Downloading voice pack '" + id + "' (" + variant.rawValue() + ") from the model hub...");

    if (auto address = voiceAddress(*variant.repo().subPath() + "/" + relative)) {
        logger().debug("Fetching " + id + " voice pack from " + *address);
        // The limit is one byte over the pack size, and only a body of exactly voicePackByteCount
        // bytes is written. A short or longer answer leaves this source unused, and the next
        // source or the final error follows.
        auto body = fetchQuietly(*address, voicePackByteCount + 1);
        if (body && body->size() == voicePackByteCount) {
            AtomicFile::write(destination, *body);
            logger().info("Downloaded voice pack '" + id + "' (" + std::to_string(body->size() / 1024) +
                          " KB)");
            return destination;
        }
    }
    // The JSON form is tried only for variants without a voices subfolder. It is requested at
    // voices/<id>.json from the repository root, not under the variant's subpath. A parse failure
    // is swallowed and counts as not found.
    if (!variant.useVoicesSubdir()) {
        if (auto address = voiceAddress("voices/" + id + ".json")) {
            logger().debug("Fetching " + id + " voice pack (json) from " + *address);
            if (auto body = fetchQuietly(*address, maxVoiceJSONBytes)) {
                std::optional<KokoroAneVoicePack> pack;
                try {
                    pack =
                        KokoroAneVoicePack::loadFromJSON(std::span<const char>(body->data(), body->size()));
                } catch (const std::exception&) {
                }
                if (pack) {
                    // The converted pack is stored at the same .bin path the binary route uses, in
                    // binary form.
                    AtomicFile::write(destination, pack->binaryData());
                    logger().info("Converted voice pack '" + id + "' from voices/" + id + ".json (" +
                                  std::to_string(body->size() / 1024) + " KB \u2192 510 KB)");
                    return destination;
                }
            }
        }
    }
    // Reached when every source was missing, unreadable or the wrong size; the error carries the
    // variant's known voices.
    throw KokoroAneError::voiceNotFound(voice, variant, variant.knownVoices());
}

// Presence of the file is enough and its contents are never checked, so a cached file stays until
// it is removed.
fs::path KokoroAneResourceDownloader::ensureLexiconCache(const std::string& fileName,
                                                         const std::optional<fs::path>& directory) {
    const fs::path folder = modelsDirectory(directory) / Repo::kokoro.folderName();
    fs::create_directories(folder);
    const fs::path destination = folder / fileName;
    if (entryExists(destination)) return destination;
    AssetDownloader::Descriptor descriptor{
        fileName, resolveAddress(fileName), destination, true,
        AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
    return AssetDownloader::ensure(descriptor, HFClient::session(), logger());
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureEnglishLexicon(
    const std::optional<fs::path>& directory) noexcept {
    // Any error, including a failure to create the folder, becomes a warning and nullopt. English
    // text then goes through the BART G2P alone.
    try {
        return ensureLexiconCache(LexiconAssetCache::fileName, directory).parent_path();
    } catch (const std::exception& error) {
        logger().warning(std::string("English lexicon cache unavailable (") + error.what() +
                         ") \u2014 falling back to BART G2P only");
    } catch (...) {
        logger().warning(
            "English lexicon cache unavailable (unknown error) \u2014 falling back to BART G2P only");
    }
    return std::nullopt;
}

void KokoroAneResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler) {
    const fs::path models = modelsDirectory(directory);
    // Only the shared kokoro folder is checked. When any G2P model is missing there, the hub
    // download runs with the "g2p-only" selection rather than for the full repository.
    if (allPresent(models / Repo::kokoro.folderName(), ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading shared kokoro G2P assets from the model hub...");
    ModelHub::download(Repo::kokoro, models, std::string("g2p-only"), {}, DownloadConfig::defaults(),
                       progressHandler);
}

}  // namespace vocalith
