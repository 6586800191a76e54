#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The offline diarizer's loaded models and PLDA psi vector. Copies share the models.
struct OfflineDiarizerModels {
    using ModelPtr = std::shared_ptr<platform::ml::Model>;

    ModelPtr segmentationModel;
    ModelPtr fbankModel;  // always on the CPU only
    ModelPtr embeddingModel;
    ModelPtr pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;  // seconds, downloads included

    // Makes sure the repository's files are in <root>/speaker-diarization (fetching what is missing and
    // repairing a corrupt cache once), then loads the models and the PLDA parameters. Only the compute
    // units of `configuration` are read; none means all units.
    static OfflineDiarizerModels load(
        const std::optional<std::filesystem::path>& root = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    static std::filesystem::path defaultModelsDirectory();

    // Whether load would accept the files under `root` as they are: every model there, passing the checks
    // its load makes of its files before running it, and PLDA parameters that decode. Never throws.
    static bool modelsUsable(const std::filesystem::path& root) noexcept;

  private:
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& root);
};

}  // namespace vocalith
