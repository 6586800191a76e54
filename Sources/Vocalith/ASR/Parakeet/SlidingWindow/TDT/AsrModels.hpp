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
#include "Platform/ML/PredictionOptions.hpp"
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
    static std::unordered_set<std::string> getRequiredModels(AsrModelVersion version,
                                                             ParakeetEncoderPrecision precision);
    static const std::unordered_set<std::string>& requiredModelNames();
    // The version's own repository folder beside the given one.
    static std::filesystem::path repoPath(const std::filesystem::path& folder, AsrModelVersion version);
    static platform::ml::ModelConfiguration defaultConfiguration();
    static platform::ml::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    // Options with an empty set of output backings: every output is allocated by the model.
    static platform::ml::PredictionOptions optimizedPredictionOptions();
    static Vocabulary parseVocabulary(const std::filesystem::path& path);
    // A vocabulary document (an array of pieces, or an object of id keys to pieces); none for any other text.
    static std::optional<Vocabulary> decodeVocabulary(std::string_view text);
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // Existence only: every required model and the vocabulary in the version's repository folder.
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
    // The same, for the version the folder's path names (v3 when it names none), precision int8.
    static bool modelsExist(const std::filesystem::path& folder);
    // What the load demands of the files: the models there, each passing the checks its load makes of
    // its files before running it, and a vocabulary that parses and holds every id below the blank. Reads
    // every file; never throws, never logs.
    static bool modelsUsable(const std::filesystem::path& folder, AsrModelVersion version,
                             ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8) noexcept;

    // Fetches what is missing into the folder (the version's default folder when none) and returns it;
    // without `force`, a complete folder is returned without touching the network.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                          const DownloadProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});

    // Loads the version's models and vocabulary from the folder, fetching and repairing through the hub.
    static AsrModels load(const std::filesystem::path& folder,
                          const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                          std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // The download (without force) followed by the load from the folder it returns.
    static AsrModels downloadAndLoad(
        const std::optional<std::filesystem::path>& folder = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        AsrModelVersion version = AsrModelVersion::v3,
        ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // The load from the version's default folder, precision int8.
    static AsrModels loadFromCache(
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        AsrModelVersion version = AsrModelVersion::v3,
        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // The load of v3, precision int8, from the folder (the default v3 folder when none).
    static AsrModels loadWithAutoRecovery(
        const std::optional<std::filesystem::path>& folder = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Every file from the folder itself, never from the hub; a missing file is modelNotFound.
    static AsrModels loadLocal(
        const std::filesystem::path& folder, AsrModelVersion version,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt);
    // Whether every model of the version's default folder loads (on the CPU); failures are logged, not
    // thrown.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);

  private:
    // The first id below the version's blank that the vocabulary lacks, if any.
    static std::optional<std::int64_t> missingTokenBeforeBlank(const Vocabulary& vocabulary,
                                                               AsrModelVersion version);
    // The repository's vocabulary, checked to hold every id below the blank. One that does not is no use
    // beside these models, and one from elsewhere would not belong to them: the hub's recovery replaces it
    // only together with the models, each file that differs from the hub's copy, where it may.
    static Vocabulary loadVocabulary(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     const std::filesystem::path& repoFolder,
                                     const DownloadProgressHandler& progressHandler,
                                     const std::stop_token& stop);
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                           const std::filesystem::path& targetDir, std::stop_token stop);
};

}  // namespace vocalith
