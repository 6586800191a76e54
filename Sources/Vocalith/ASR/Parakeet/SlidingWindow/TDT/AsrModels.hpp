#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/ParakeetEncoderPrecision.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// One loaded Parakeet TDT version. The models are shared: every copy of a set uses the same instances.
struct AsrModels {
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    struct FileNames {
        std::string encoder;
        std::string decoder;
        std::string joint;
        std::string vocabulary;
    };

    ModelPtr encoder;  // none when the version fuses it into the preprocessor
    ModelPtr preprocessor;
    ModelPtr decoder;
    ModelPtr joint;
    ModelPtr ctcHead;
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    bool usesSplitFrontend() const noexcept { return !version.hasFusedEncoder(); }

    // Versions whose encoders need model operations this runtime lacks refuse to load.
    static void checkPlatformSupport(AsrModelVersion version);
    static FileNames getModelFileNames(AsrModelVersion version, ParakeetEncoderPrecision precision);
    static std::unordered_set<std::string> getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);
    static const std::unordered_set<std::string>& requiredModelNames();
    // The version's own repository folder beside the given one.
    static std::filesystem::path repoPath(const std::filesystem::path& folder, AsrModelVersion version);
    static platform::ml::ModelConfiguration defaultConfiguration();
    static platform::ml::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static Vocabulary parseVocabulary(const std::filesystem::path& path);
    // A vocabulary document (an array of pieces, or an object of id keys to pieces); none for any other text.
    static std::optional<Vocabulary> decodeVocabulary(std::string_view text);
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // Existence only: every required model and the vocabulary in the version's repository folder.
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);

    // Fetches what is missing into the folder (the version's default folder when none) and returns it;
    // without `force`, a complete folder is returned without touching the network.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                          const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Loads the version's models and vocabulary from the folder, fetching and repairing through the hub.
    static AsrModels load(const std::filesystem::path& folder,
                          const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                          std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

private:
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                           const std::filesystem::path& targetDir, std::stop_token stop);
};

}  // namespace vocalith
