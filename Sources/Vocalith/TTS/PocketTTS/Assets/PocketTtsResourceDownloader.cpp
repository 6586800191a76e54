/*
 * Makes sure the PocketTTS repository files a caller needs are in the local model cache, fetching
 * whatever is missing from the model hub. `ensureModels` accepts a language pack only when it is
 * complete, and otherwise downloads the pack's subfolder through the `shouldSkipAsset` filter. It
 * then removes an incomplete flowlm variant and backfills single constant files that an older
 * cache may lack. `ensureVoice`, `ensureMimiEncoder` and `ensurePackMimiEncoder` fetch a voice
 * file or an encoder bundle on demand. Single files go through `fetchFile`, which checks the body
 * before an atomic write, because a file that exists is later taken as good. Each download
 * receives the caller's stop_token.
 */
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <cmath>
#include <cstring>

#include "Platform/Net/Url.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& pocketTtsResourceDownloaderLogger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// Any precision other than int8 is named fp16 in log text.
std::string precisionName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

// Rethrows to recover what(); a thrown value not derived from std::exception yields "unknown
// error". The pointer must be non-null.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

// The error_code overload makes a permission or I/O failure count as absent instead of throwing.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Builds base/mapped-repo/resolve/main/<remotePath>, and throws invalidURL only when the text does
// not parse as a URL.
std::string resolveAddress(const std::string& remotePath) {
    const std::string text = ModelRegistry::baseURL() + "/" +
                             ModelRegistry::mapRepoPath(Repo::pocketTts.remotePath()) + "/resolve/main/" +
                             remotePath;
    if (!platform::net::Url::parse(text)) throw ModelRegistry::Error::invalidURL(text);
    return text;
}

// A raw float file of exactly `count` finite values. A backfill that wrote anything else would make
// every later load of the pack fail, with nothing left to fetch it again.
void checkFloatFile(const std::string& body, size_t count, const std::string& name) {
    // The size must be exact: a count of 1024 needs exactly 4096 bytes.
    if (body.size() != count * sizeof(float))
        throw PocketTTSError::processingFailed(name + " holds " + std::to_string(body.size()) +
                                               " bytes, expected " + std::to_string(count * sizeof(float)));
    for (size_t i = 0; i < count; ++i) {
        float value;
        // memcpy avoids an unaligned float read, since the string's bytes carry no float
        // alignment.
        std::memcpy(&value, body.data() + i * sizeof(float), sizeof(float));
        // Any NaN or infinity rejects the whole file.
        if (!std::isfinite(value)) throw PocketTTSError::processingFailed(name + " holds a non-finite value");
    }
}

// Fetches one file of the repository, checks it and writes it atomically; returns its byte count.
size_t fetchFile(const std::string& address, const std::string& description, const fs::path& destination,
                 const std::function<void(const std::string&)>& check, std::stop_token stop) {
    // The whole body is held in memory before checking and writing.
    const std::string body = AssetDownloader::fetchData(address, description, HFClient::session(),
                                                        pocketTtsResourceDownloaderLogger(), stop);
    // The check runs before the write, and its throw leaves the destination untouched.
    if (check) check(body);
    AtomicFile::write(destination, body);
    return body.size();
}

// The pack is whole when its model folders are (by the cache's one test) and its constants folder holds
// what every load reads: a folder that merely exists would be taken from the cache for good and fail
// every load. A partial copy of a file that is whole, or that no load reads, blocks nothing.
bool packComplete(const fs::path& languageRoot, const PocketTtsResourceDownloader::NameSet& required) {
    // Any required model entry that the cache reports as incomplete makes the pack incomplete.
    if (!ModelCache::incompleteFiles(languageRoot, required).empty()) return false;
    const fs::path constants = languageRoot / ModelNames::PocketTTS::constantsBinDir;
    // These are the three files that PocketTtsConstantsLoader::load requires; bos_before_voice.bin
    // is optional there and is backfilled separately.
    for (const char* name : {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model"}) {
        std::error_code error;
        if (!fs::is_regular_file(constants / name, error)) return false;
    }
    return true;
}

// Matches the exact 1024-float size that the loader demands of bos_before_voice.bin.
constexpr size_t bosBeforeVoiceValues = 1024;
// Both projection files must hold this many floats, i.e. 131072 bytes.
constexpr size_t projectionValues = 32768;

}  // namespace

fs::path PocketTtsResourceDownloader::repositoryFolder(const std::optional<fs::path>& directory) {
    // With no directory given, the shared TTS cache root is used.
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensure();
    return root / "Models" / Repo::pocketTts.folderName();
}

fs::path PocketTtsResourceDownloader::ensureModels(const PocketTtsLanguage& language,
                                                   const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision,
                                                   const PocketTtsModelPlacement& placement,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
    const fs::path repoDir = repositoryFolder(directory);
    const fs::path languageRoot = repoDir / language.repoSubdirectory();
    const NameSet required = ModelNames::PocketTTS::requiredModels(precision, placement);
    const std::string raw = language.rawValue();
    // Only 24-layer languages get the speaker projection and pinv files.
    const bool twentyFourLayers = language.transformerLayers() == 24;

    // Completeness, not mere existence: an interrupted download leaves folders without their data.
    if (packComplete(languageRoot, required)) {
        pocketTtsResourceDownloaderLogger().info("PocketTTS " + raw + " (" + precisionName(precision) +
                                                 ") models found in cache");
        // Even on a cache hit, a leftover incomplete variant folder is pruned.
        removeUnusedFlowlmVariant(languageRoot, precision);
        try {
            // A failed backfill is only logged, so the cached pack is still returned.
            ensureBosBeforeVoice(language, languageRoot, stop);
        } catch (...) {
            pocketTtsResourceDownloaderLogger().warning(
                "Failed to backfill bos_before_voice.bin for " + raw + ": " +
                describe(std::current_exception()) +
                ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                "voices are unaffected.");
        }
        if (twentyFourLayers) {
            // Both calls are noexcept and log their own failures, so neither can stop the cache
            // hit from returning.
            ensureSpeakerProjWeight(language, languageRoot, stop);
            tryEnsureEncoderRecoverPinv(repoDir, stop);
        }
        return languageRoot;
    }

    const std::string subFolder = language.repoSubdirectory();
    pocketTtsResourceDownloaderLogger().info("Downloading PocketTTS " + raw + " (" +
                                             precisionName(precision) +
                                             ") language pack from the model hub (" + subFolder + ")...");
    // `required` is captured by reference and stays valid for the whole synchronous call.
    ModelHub::downloadSubdirectory(
        Repo::pocketTts, subFolder, repoDir, DownloadConfig::defaults(), progressHandler,
        [&](const std::string& path) { return shouldSkipAsset(path, required); }, std::nullopt, stop);
    removeUnusedFlowlmVariant(languageRoot, precision);
    // Checked after the download, so the files already fetched stay cached when this throws; the
    // message names the expected install path.
    if (placement == PocketTtsModelPlacement::aneState &&
        !pathExists(languageRoot / ModelNames::PocketTTS::pocketStateFile))
        throw PocketTTSError::modelNotFound(
            "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
            "Install "
            "the Trial 23 multifunction artifact (exported outside Vocalith, which ships no export tool; "
            "pocket_flowlm_mf_state.mlmodelc) at " +
            (languageRoot / ModelNames::PocketTTS::pocketStateFile).string() + ".");
    // Unlike the cache-hit path, neither bos_before_voice.bin nor the speaker projection is
    // fetched separately here.
    if (twentyFourLayers) tryEnsureEncoderRecoverPinv(repoDir, stop);
    return languageRoot;
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice,
                                                            const PocketTtsLanguage& language,
                                                            const fs::path& languageRoot,
                                                            std::stop_token stop) {
    // The same cleaning the loader applies, so this path is the one `loadVoice` will read.
    const std::string name = PocketTtsConstantsLoader::cleanVoiceName(voice);
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const fs::path file = languageRoot / ModelNames::PocketTTS::constantsBinDir / (name + ".safetensors");
    if (pathExists(file)) {
        try {
            // The raw name is passed, and `loadVoice` cleans it again to the same file name.
            return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
        } catch (const PocketTtsConstantsLoader::LoadError& error) {
            // A body that is no voice file (left by an older release or a damaged disk) would fail every
            // load for good; it is fetched again. Errors of reading the file are not about its content.
            using Kind = PocketTtsConstantsLoader::LoadError::Kind;
            // Only invalidSize and malformed mean bad content; other kinds are rethrown, and a
            // filesystem_error is not a LoadError, so it never enters this handler.
            if (error.kind() != Kind::invalidSize && error.kind() != Kind::malformed) throw;
            pocketTtsResourceDownloaderLogger().warning("Cached voice '" + name + "' is unreadable (" +
                                                        error.description() + "); fetching it again");
            std::error_code ignored;
            // Removal errors are ignored, and execution falls through to a fresh download that
            // overwrites the file.
            fs::remove(file, ignored);
        }
    }

    const std::string raw = language.rawValue();
    const std::string address =
        resolveAddress(language.repoSubdirectory() + "/constants_bin/" + name + ".safetensors");
    pocketTtsResourceDownloaderLogger().info("Downloading voice '" + name + "' for " + raw +
                                             " from the model hub (" + name + ".safetensors)...");
    // A body that is no voice file is never written: it would be found in cache and fail every load.
    const size_t bytes = fetchFile(
        address, name + " voice prompt (" + raw + ")", file,
        [&](const std::string& body) {
            // Only the header is parsed here; any throw aborts fetchFile before the write.
            PocketTtsConstantsLoader::parseSafetensors(
                std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), name);
        },
        stop);
    pocketTtsResourceDownloaderLogger().info("Downloaded voice '" + name + "' (" +
                                             std::to_string(bytes / 1024) + " KB)");
    try {
        // A file whose header parsed but whose full load fails is deleted, so the next call
        // fetches it again instead of failing on it for good.
        return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
    } catch (...) {
        std::error_code ignored;
        fs::remove(file, ignored);
        throw;
    }
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory,
                                                        std::stop_token stop) {
    const fs::path repoDir = repositoryFolder(directory);
    // The shared encoder sits at the repository root, not inside a language folder.
    const std::string encoderName(ModelNames::PocketTTS::mimiEncoderFile);
    const fs::path encoder = repoDir / encoderName;
    // A folder an interrupted download left half-filled is no encoder: it is resumed, and cleared and
    // fetched once more when that does not complete it, rather than failing every cloning for good.
    const auto complete = [&] { return ModelCache::incompleteFiles(repoDir, {encoderName}).empty(); };
    if (complete()) {
        pocketTtsResourceDownloaderLogger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repoDir);
    pocketTtsResourceDownloaderLogger().info("Downloading Mimi encoder for voice cloning...");
    // Passes no progress handler and no skip filter, so the whole bundle path is fetched.
    const auto download = [&] {
        ModelHub::downloadSubdirectory(Repo::pocketTts, encoderName, repoDir, DownloadConfig::defaults(), {},
                                       {}, std::nullopt, stop);
    };
    download();
    if (complete()) return encoder;
    pocketTtsResourceDownloaderLogger().warning(
        "Mimi encoder bundle is corrupt after resume; clearing and re-downloading once...");
    std::error_code ignored;
    // Removal errors are ignored; the second download and completeness check decide the outcome.
    fs::remove_all(encoder, ignored);
    download();
    if (complete()) return encoder;
    // Throws only after two download attempts have left the bundle incomplete.
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

std::optional<fs::path> PocketTtsResourceDownloader::ensurePackMimiEncoder(
    const PocketTtsLanguage& language, const std::optional<fs::path>& directory, std::stop_token stop) {
    const std::string raw = language.rawValue();
    try {
        const fs::path repoDir = repositoryFolder(directory);
        // The per-language encoder lives inside the language's subfolder, unlike the shared one.
        const std::string subPath =
            language.repoSubdirectory() + "/" + std::string(ModelNames::PocketTTS::mimiEncoderV3File);
        const fs::path encoder = repoDir / subPath;
        const auto complete = [&] { return ModelCache::incompleteFiles(repoDir, {subPath}).empty(); };
        if (complete()) return encoder;
        fs::create_directories(repoDir);
        pocketTtsResourceDownloaderLogger().info("Downloading per-language Mimi encoder for " + raw +
                                                 " voice cloning...");
        const auto download = [&] {
            ModelHub::downloadSubdirectory(Repo::pocketTts, subPath, repoDir, DownloadConfig::defaults(), {},
                                           {}, std::nullopt, stop);
        };
        download();
        if (complete()) return encoder;
        pocketTtsResourceDownloaderLogger().warning(
            "Per-language Mimi encoder bundle for " + raw +
            " is corrupt after resume; clearing and re-downloading once...");
        std::error_code ignored;
        fs::remove_all(encoder, ignored);
        download();
        if (complete()) return encoder;
        pocketTtsResourceDownloaderLogger().warning(
            "Per-language Mimi encoder unavailable or incomplete for " + raw +
            "; falling back to the shared encoder + reprojection.");
        return std::nullopt;
    } catch (...) {
        const auto error = std::current_exception();
        // Cancellation is rethrown so that a stop request is not turned into the fallback; every
        // other failure returns nullopt.
        if (RetryPolicy::isCancellation(error)) throw;
        pocketTtsResourceDownloaderLogger().warning("Failed to fetch per-language Mimi encoder for " + raw +
                                                    ": " + describe(error) +
                                                    ". Falling back to the shared encoder + reprojection.");
        return std::nullopt;
    }
}

bool PocketTtsResourceDownloader::shouldSkipAsset(const std::string& path, const NameSet& required) {
    // Splits on "/" and drops empty segments, e.g. "en/a.mlmodelc/weights/w.bin" gives [en,
    // a.mlmodelc, weights, w.bin].
    std::vector<std::string> parts;
    size_t start = 0;
    // `<=` lets the segment after the last slash be taken; start then moves past the end and the
    // loop stops.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    const std::string last = parts.empty() ? std::string() : parts.back();
    if (last == ".DS_Store" || last == "verify.wav" || last.ends_with(".mlpackage")) return true;
    // Anything inside an .mlpackage folder is skipped, at any depth.
    if (path.find(".mlpackage/") != std::string::npos) return true;
    // Only the first .mlmodelc segment decides, and it is skipped unless its name is in
    // `required`.
    for (const auto& part : parts) {
        if (part.ends_with(".mlmodelc")) {
            if (!required.contains(part)) return true;
            break;
        }
    }
    for (const auto& part : parts)
        if (part == "constants") return true;
    return false;
}

void PocketTtsResourceDownloader::removeUnusedFlowlmVariant(const fs::path& languageRoot,
                                                            PocketTtsPrecision keeping) {
    // Chooses, by the precision passed in, the one flowlm step file that is a candidate for
    // removal.
    const std::string file = keeping == PocketTtsPrecision::int8
                                 ? ModelNames::PocketTTS::flowlmStepFile()
                                 : std::string(ModelNames::PocketTTS::flowlmStepV2File);
    const fs::path path = languageRoot / file;
    if (!pathExists(path)) return;
    // A store of the other precision may share this cache and be using a complete model; only a
    // leftover that no store can load is ours to remove.
    if (ModelCache::incompleteFiles(languageRoot, {file}).empty()) return;
    std::error_code error;
    fs::remove_all(path, error);
    // A failed removal is logged, not thrown, so it never blocks a load.
    if (error)
        pocketTtsResourceDownloaderLogger().warning("Failed to remove unused PocketTTS variant " + file +
                                                    ": " + error.message());
    else
        pocketTtsResourceDownloaderLogger().info("Removed unused PocketTTS variant on disk: " + file);
}

void PocketTtsResourceDownloader::ensureBosBeforeVoice(const PocketTtsLanguage& language,
                                                       const fs::path& languageRoot, std::stop_token stop) {
    const fs::path constants = languageRoot / ModelNames::PocketTTS::constantsBinDir;
    const fs::path destination = constants / "bos_before_voice.bin";
    // Existence alone ends the call, so a file already present is not checked again.
    if (pathExists(destination)) return;
    fs::create_directories(constants);
    const std::string raw = language.rawValue();
    const std::string address =
        resolveAddress(language.repoSubdirectory() + "/constants_bin/bos_before_voice.bin");
    pocketTtsResourceDownloaderLogger().info("Backfilling bos_before_voice.bin for cached " + raw +
                                             " pack...");
    // Throws on a fetch or check failure; ensureModels catches it and logs a warning.
    const size_t bytes = fetchFile(
        address, "bos_before_voice.bin (" + raw + ")", destination,
        [](const std::string& body) { checkFloatFile(body, bosBeforeVoiceValues, "bos_before_voice.bin"); },
        stop);
    pocketTtsResourceDownloaderLogger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes) +
                                             " bytes)");
}

void PocketTtsResourceDownloader::ensureSpeakerProjWeight(const PocketTtsLanguage& language,
                                                          const fs::path& languageRoot,
                                                          std::stop_token stop) noexcept {
    const std::string raw = language.rawValue();
    // Every failure, including a file the hub does not publish, ends in a debug log, which keeps
    // the noexcept promise.
    try {
        const fs::path constants = languageRoot / ModelNames::PocketTTS::constantsBinDir;
        const fs::path destination = constants / ModelNames::PocketTTS::speakerProjWeightFile;
        if (pathExists(destination)) return;
        fs::create_directories(constants);
        const std::string address =
            resolveAddress(language.repoSubdirectory() + "/constants_bin/speaker_proj_weight.bin");
        const size_t bytes = fetchFile(
            address, "speaker_proj_weight.bin (" + raw + ")", destination,
            [](const std::string& body) {
                checkFloatFile(body, projectionValues, "speaker_proj_weight.bin");
            },
            stop);
        pocketTtsResourceDownloaderLogger().info("Backfilled speaker_proj_weight.bin for " + raw + " (" +
                                                 std::to_string(bytes) + " bytes)");
    } catch (...) {
        pocketTtsResourceDownloaderLogger().debug("No speaker_proj_weight.bin for " + raw + " (" +
                                                  describe(std::current_exception()) +
                                                  "); voice cloning there is unaffected or unsupported.");
    }
}

void PocketTtsResourceDownloader::ensureEncoderRecoverPinv(const fs::path& repoDir, std::stop_token stop) {
    // One file at the repository root, shared by every 24-layer pack.
    const fs::path destination = repoDir / ModelNames::PocketTTS::encoderRecoverPinvFile;
    if (pathExists(destination)) return;
    fs::create_directories(repoDir);
    const std::string address = resolveAddress(std::string(ModelNames::PocketTTS::encoderRecoverPinvFile));
    pocketTtsResourceDownloaderLogger().info(
        "Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
    const size_t bytes = fetchFile(
        address, "encoder_recover_pinv.bin", destination,
        [](const std::string& body) { checkFloatFile(body, projectionValues, "encoder_recover_pinv.bin"); },
        stop);
    pocketTtsResourceDownloaderLogger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(bytes) +
                                             " bytes)");
}

void PocketTtsResourceDownloader::tryEnsureEncoderRecoverPinv(const fs::path& repoDir,
                                                              std::stop_token stop) noexcept {
    try {
        // Failures are logged as warnings here, so callers on the model path never see them.
        ensureEncoderRecoverPinv(repoDir, stop);
    } catch (...) {
        pocketTtsResourceDownloaderLogger().warning(
            "Failed to fetch encoder_recover_pinv.bin: " + describe(std::current_exception()) +
            ". Non-English live voice cloning will not re-project correctly until it is available; "
            "other paths are unaffected.");
    }
}

}  // namespace vocalith
