#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

namespace vocalith {

// Puts on the disk what the legacy Kokoro chain and the language front-ends read: stage bundles and
// vocabularies (through the hub download), voice packs, lexicons and front-end data (one plain request per
// file, written atomically). Every operation looks at the disk first and fetches only what is missing.
// A `directory` of nullopt means "Models" under the synthesis cache root.
class KokoroAneResourceDownloader {
public:
    KokoroAneResourceDownloader() = delete;

    static constexpr const char* modelsSubdirectory = "Models";
    // A binary voice pack: 510 rows of 256 float32.
    static constexpr std::uintmax_t voicePackByteCount = 510 * 256 * 4;

    // <models directory>/<folder of the variant's repository>.
    static std::filesystem::path repositoryDirectory(KokoroAneVariant variant,
                                                     const std::optional<std::filesystem::path>& directory);
    // The repository folder once every required file of the variant is there (old bundles repaired first).
    static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                                              const DownloadProgressHandler& progressHandler = {});
    // The voice pack's ".bin" file, fetched in binary form or converted from the JSON form.
    static std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory,
                                                 KokoroAneVariant variant);
    // <models directory>/kokoro/<fileName>.
    static std::filesystem::path ensureLexiconCache(const std::string& fileName,
                                                    const std::optional<std::filesystem::path>& directory = std::nullopt);
    // The shared Kokoro folder holding "us_lexicon_cache.json", or nothing (after a warning); never throws.
    static std::optional<std::filesystem::path> ensureEnglishLexicon(
        const std::optional<std::filesystem::path>& directory = std::nullopt) noexcept;
    // The English G2P model's three files in the shared Kokoro folder.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                const DownloadProgressHandler& progressHandler = {});

    // Front-end data (the handler is accepted and not called).
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                   const DownloadProgressHandler& progressHandler = {});
    // Optional data: nothing (after a message) when unavailable; never throws.
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory) noexcept;
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory) noexcept;
    // Cached and fetched files are checked as dictionary files before they are used.
    static std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory);
    // Both compiled bundles of the multilingual G2P model, complete, in the shared Kokoro folder.
    static void ensureMultilingualG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                            const DownloadProgressHandler& progressHandler = {});

    // The files whose presence proves a compiled bundle complete.
    static const std::vector<std::string>& compiledBundleFiles();
    // <models directory>: the given one, else the cache root's "Models".
    static std::filesystem::path modelsDirectory(const std::optional<std::filesystem::path>& directory);
    // The resolve address of `path` at "main" in the Kokoro repository (repository overrides applied).
    static std::string resolveAddress(const std::string& path);
    // The voice name with everything but letters, numbers and "_" removed.
    static std::string voiceIdentifier(const std::string& voice);
};

}  // namespace vocalith
