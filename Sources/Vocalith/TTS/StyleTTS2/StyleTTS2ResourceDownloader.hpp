#pragma once

#include <filesystem>
#include <optional>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// Makes sure the files the StyleTTS2 and Mirova engines load are in the local cache, going to the model hub
// only for what is missing. Every operation blocks its caller.
class StyleTTS2ResourceDownloader {
public:
    StyleTTS2ResourceDownloader() = delete;

    // The StyleTTS2 repository folder under `directory` (else the default models root) holding the eight
    // default models.
    static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                                     const DownloadProgressHandler& progressHandler = {});
    // Fetches the missing files of token bucket `t` into the repository folder.
    static void ensureBucket(int t, const std::filesystem::path& repoDirectory);
    // The English G2P model's folder under `directory` (else the default models root), its three files there.
    static std::filesystem::path ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                                                 const DownloadProgressHandler& progressHandler = {});
    // The folder holding "us_lexicon_cache.json", always under the default models root.
    static std::filesystem::path ensureLexiconCache();

    static std::filesystem::path defaultCacheRoot();
};

}  // namespace vocalith
