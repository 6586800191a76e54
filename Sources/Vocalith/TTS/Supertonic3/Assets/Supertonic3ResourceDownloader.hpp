#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyle.hpp"

namespace vocalith {

// Keeps the Supertonic3 repository in the local model cache: the model set of one vector-estimator
// variant, and voice styles one file at a time. `directory` is the models root (absent: the synthesis
// cache's "Models" folder); the repository lives in its "supertonic-3" folder. Calls of one process
// that would fetch at the same time take turns.
class Supertonic3ResourceDownloader {
public:
    Supertonic3ResourceDownloader() = delete;

    // The repository folder once every file of the variant is there; hub failures are downloadFailed.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::optional<std::string>& veVariant,
                                              const DownloadProgressHandler& progressHandler = {});
    static std::filesystem::path downloadVoiceStyle(const Supertonic3Voice& voice,
                                                    const std::optional<std::filesystem::path>& directory,
                                                    const DownloadProgressHandler& progressHandler = {});
    static Supertonic3VoiceStyle loadVoiceStyle(const Supertonic3Voice& voice,
                                                const std::optional<std::filesystem::path>& directory,
                                                const DownloadProgressHandler& progressHandler = {});

private:
    static std::filesystem::path root(const std::optional<std::filesystem::path>& directory);
};

}  // namespace vocalith
