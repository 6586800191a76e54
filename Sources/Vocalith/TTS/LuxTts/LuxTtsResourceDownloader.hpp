#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// Makes sure the files of one LuxTts model variant are in the local model cache.
class LuxTtsResourceDownloader {
  public:
    LuxTtsResourceDownloader() = delete;

    // The "Models" folder of the synthesis cache root, created when missing.
    static std::filesystem::path defaultCacheRoot();
    // The repository folder below the root (the given one, else the default). Downloads the variant when
    // a required path is missing; a hub failure is LuxTtsError::downloadFailed.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::string& variant,
                                              const DownloadProgressHandler& progressHandler = {});
};

}  // namespace vocalith
