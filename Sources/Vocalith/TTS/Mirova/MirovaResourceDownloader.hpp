#pragma once

#include <filesystem>
#include <optional>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/Mirova/MirovaVariant.hpp"

namespace vocalith {

// Makes sure one Mirova variant's model files are in the cache, fetching its repository when one is missing.
class MirovaResourceDownloader {
public:
    MirovaResourceDownloader() = delete;

    // The variant's repository folder under `directory` (else the default models root).
    static std::filesystem::path ensureModels(MirovaVariant variant, const std::optional<std::filesystem::path>& directory,
                                              const DownloadProgressHandler& progressHandler = {});
};

}  // namespace vocalith
