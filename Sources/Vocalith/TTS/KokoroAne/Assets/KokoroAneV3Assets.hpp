#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

namespace vocalith {

// Every file the v3 pipeline reads for one language, fetched at pinned commits and proven byte-exact:
// the manifest against a digest held here, the language's files against the manifest, the base packages
// against the hub's listing of their commit, the English vocabulary against a pinned digest, and the
// default voice for its size and finite values. A folder is complete once "manifest.json" is written,
// which happens last; every call proves every file again and fetches only what fails.
class KokoroAneV3Assets {
public:
    KokoroAneV3Assets() = delete;

    // The commits and digests the assets are pinned to. Process-wide; a host (or a test serving its own
    // repository) may replace them before the first load.
    struct Pins {
        std::string v3Revision;
        std::string baseRevision;
        std::string englishManifestSha256;
        std::string mandarinManifestSha256;
        std::string japaneseManifestSha256;
        std::uint64_t englishVocabBytes = 0;
        std::string englishVocabSha256;
    };
    static Pins pins();
    static void setPins(Pins pins);

    struct File {
        std::string path;
        std::int64_t bytes = 0;
        std::string sha256;
    };
    struct Manifest {
        struct Base {
            std::string repoId;
            std::string revision;
            std::string directory;
            std::vector<std::string> models;
        };
        std::int64_t schemaVersion = 0;
        std::string language;
        Base base;
        std::vector<File> files;

        // Throws the JSON library's error for a missing key or a value of another type.
        static Manifest decode(const std::string& bytes);
    };
    // One entry of the hub's tree listing and of "base-index-v3.json".
    struct TreeFile {
        struct LFS {
            std::string oid;
        };
        std::string type;
        std::string path;
        std::optional<std::int64_t> size;
        std::optional<std::string> oid;
        std::optional<LFS> lfs;
    };

    // The v3 root of the language, proven complete.
    static std::filesystem::path ensure(KokoroAneVariant variant,
                                        const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        std::stop_token stop = {});
    // A file holding valid voice data for the voice, fetched into <root>/voices when needed.
    static std::filesystem::path ensureVoice(const std::string& voice, KokoroAneVariant variant,
                                             const std::filesystem::path& root);

    static std::filesystem::path cacheDirectory(KokoroAneVariant variant,
                                                const std::optional<std::filesystem::path>& directory);
    static std::string prefix(KokoroAneVariant variant);
    static void validateVariant(KokoroAneVariant variant);
    static void validateVoice(const std::string& voice, KokoroAneVariant variant);
    static void validatePath(const std::string& path);
    static std::string remoteURL(const std::string& path, const std::string& revision);
    static std::string fetch(const std::string& path, const std::string& revision);
    static std::vector<File> selectedFiles(const Manifest& manifest);
    static bool matches(const std::string& data, const File& file);
    static std::string decodeEnglishVoice(const std::string& json);
    static bool isValidVoiceData(const std::string& data);

    // The files of the seven base packages, from the cached index or the hub's listing.
    static std::vector<TreeFile> baseIndex(const Manifest& manifest, const std::filesystem::path& root);
    static bool matches(const std::string& data, const TreeFile& treeFile);

    static const std::set<std::string>& originalBaseModels();
    // The package folders (with their base directory and a trailing "/") of the manifest's models.
    static std::vector<std::string> basePackagePrefixes(const Manifest& manifest);
    // Files whose presence a package needs, relative to its folder.
    static const std::vector<std::string>& requiredPackageFiles(bool compiled);
};

}  // namespace vocalith
