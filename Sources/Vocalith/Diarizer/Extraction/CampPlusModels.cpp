/*
 * Locates, downloads and loads the two speaker-embedding models. download returns the model folder
 * under the default models directory. It reuses that folder when both model files are already
 * there, or deletes it first when a fresh copy is forced. load then builds each model, preferring
 * a compiled form over a package that has to be compiled first. The preprocessor runs on the CPU
 * only, and the main model runs on the CPU and GPU.
 */
#include "Vocalith/Diarizer/Extraction/CampPlusModels.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ScratchFolder.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

namespace ml = platform::ml;

const AppLogger& logger() {
    static const AppLogger instance("CampPlusModels");
    return instance;
}

// The error_code overload reports a path it cannot inspect as absent instead of throwing.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

fs::path CampPlusModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

bool CampPlusModels::modelsExist(const fs::path& at) {
    return present(at / std::string(ModelNames::CampPlus::preprocessorFile)) &&
           present(at / std::string(ModelNames::CampPlus::modelFile));
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / Repo::campPlus.folderName();
    if (force) {
        std::error_code ignored;
        // Removal errors are ignored, and a missing folder is not an error, so the download
        // proceeds either way.
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger().info("CAM++ models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading CAM++ models from the model hub...");
    // Downloads the repository into the root; the returned path is that repository's folder
    // beneath it, the same one checked above.
    ModelHub::download(Repo::campPlus, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler, std::nullopt,
                       stop);
    return folder;
}

CampPlusModels CampPlusModels::load(const fs::path& from) {
    ml::ModelConfiguration preprocessorConfiguration, modelConfiguration;
    preprocessorConfiguration.computeUnits = ml::ComputeUnits::cpuOnly;
    modelConfiguration.computeUnits = ml::ComputeUnits::cpuAndGPU;
    CampPlusModels models;
    models.preprocessor = loadModel(std::string(ModelNames::CampPlus::preprocessor), from, preprocessorConfiguration);
    models.model = loadModel(std::string(ModelNames::CampPlus::model), from, modelConfiguration);
    logger().info("Loaded CAM++ speaker-embedding models");
    return models;
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Passing false reuses models already on disk.
    return load(download(false, progressHandler, stop));
}

std::shared_ptr<ml::Model> CampPlusModels::loadModel(const std::string& name, const fs::path& from,
                                                     const ml::ModelConfiguration& configuration) {
    // The compiled form wins, so a package lying beside it is never used.
    const fs::path compiled = from / (name + ".mlmodelc");
    if (present(compiled)) return ml::Model::load(compiled, configuration);
    const fs::path package = from / (name + ".mlpackage");
    if (present(package)) {
        // The package is compiled into this scratch folder and loaded while the scratch object is
        // still in scope.
        const ScratchFolder scratch("campplus");
        return ml::Model::load(ml::Model::compileModel(package, scratch.path() / (name + ".mlmodelc")), configuration);
    }
    // Reached only when neither the compiled model nor the package exists.
    throw ASRError::processingFailed("CAM++ model not found: " + name);
}

}  // namespace vocalith
