#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPrecision.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace vocalith {

// Keeps a language pack, its voices and the cloning encoders in the synthesis cache, fetching what is
// missing from the model repository. No state of its own: the disk is the state.
class PocketTtsResourceDownloader {
public:
    using NameSet = std::unordered_set<std::string>;

    PocketTtsResourceDownloader() = delete;

    // Returns the language folder with every required name present and complete.
    static std::filesystem::path ensureModels(const PocketTtsLanguage& language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision, const PocketTtsModelPlacement& placement,
                                              const DownloadProgressHandler& progressHandler = {},
                                              std::stop_token stop = {});
    static PocketTtsVoiceData ensureVoice(const std::string& voice, const PocketTtsLanguage& language,
                                          const std::filesystem::path& languageRoot, std::stop_token stop = {});
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory,
                                                   std::stop_token stop = {});
    // Nothing when the pack's own encoder cannot be had; only a cancellation is thrown.
    static std::optional<std::filesystem::path> ensurePackMimiEncoder(const PocketTtsLanguage& language,
                                                                      const std::optional<std::filesystem::path>& directory,
                                                                      std::stop_token stop = {});
    // True when a pack download leaves the file at this repository path out.
    static bool shouldSkipAsset(const std::string& path, const NameSet& required);

    // The repository folder below a cache root (the synthesis cache when none is given).
    static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);

private:
    static void removeUnusedFlowlmVariant(const std::filesystem::path& languageRoot, PocketTtsPrecision keeping);
    static void ensureBosBeforeVoice(const PocketTtsLanguage& language, const std::filesystem::path& languageRoot,
                                     std::stop_token stop);
    static void ensureSpeakerProjWeight(const PocketTtsLanguage& language, const std::filesystem::path& languageRoot,
                                        std::stop_token stop) noexcept;
    static void ensureEncoderRecoverPinv(const std::filesystem::path& repoDir, std::stop_token stop);
    static void tryEnsureEncoderRecoverPinv(const std::filesystem::path& repoDir, std::stop_token stop) noexcept;
};

}  // namespace vocalith
