/*
 * Finds, downloads and loads the detector's two models under the default models directory. For
 * each model, load uses a compiled bundle if present, else compiles a package on first use.
 */
#include "Vocalith/VAD/FsmnVadModels.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Created on first use and shared by every later call.
const AppLogger& logger() {
    static const AppLogger instance("FsmnVadModels");
    return instance;
}

}  // namespace

fs::path FsmnVadModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

bool FsmnVadModels::modelsExist(const fs::path& folder) {
    // Both files must exist; a filesystem error counts as absent.
    std::error_code ignored;
    return fs::exists(folder / ModelNames::FsmnVad::preprocessorFile, ignored) &&
           fs::exists(folder / ModelNames::FsmnVad::scorerFile, ignored);
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / Repo::fsmnVad.folderName();
    // force deletes the folder first, so the download always runs; without force, files already
    // present skip the download.
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger().info("FSMN-VAD models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading FSMN-VAD models from the model hub...");
    ModelHub::download(Repo::fsmnVad, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    return folder;
}

std::shared_ptr<ml::Model> FsmnVadModels::loadModel(const std::string& name, const fs::path& folder,
                                                    const ml::ModelConfiguration& configuration) {
    std::error_code ignored;
    // The compiled bundle wins; a package is compiled with the bundle path as its target.
    const fs::path compiled = folder / (name + ".mlmodelc");
    if (fs::exists(compiled, ignored)) return ml::Model::load(compiled, configuration);
    const fs::path package = folder / (name + ".mlpackage");
    if (fs::exists(package, ignored)) return ml::Model::load(ml::Model::compileModel(package, compiled), configuration);
    // With neither file present, this throws processingFailed naming the model.
    throw ASRError::processingFailed("FSMN-VAD model not found: " + name);
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder) {
    FsmnVadModels models;
    // The preprocessor runs on the CPU alone and the scorer on CPU plus neural engine; both
    // otherwise use the default configuration.
    models.preprocessor = loadModel(std::string(ModelNames::FsmnVad::preprocessor), folder,
                                    MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuOnly));
    models.scorer = loadModel(std::string(ModelNames::FsmnVad::scorer), folder,
                              MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine));
    logger().info("Loaded FSMN-VAD models");
    return models;
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    // Same as load(download()) without force.
    return load(download(false, progressHandler));
}

}  // namespace vocalith
