/*
 * Locates, downloads and loads the Canary model set. download fetches the repository into the
 * shared models directory unless every required file is already there; when forced, it clears the
 * folder first and always fetches. load builds the four models and the token vocabulary from a
 * folder. downloadAndLoad hands that loading to ModelHub::loadWithRecovery, together with the list
 * of required models.
 */
#include "Vocalith/ASR/Canary/CanaryModels.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Created once on first use.
const AppLogger& logger() {
    static const AppLogger instance("CanaryModels");
    return instance;
}

const std::string notFound = "Canary model not found: ";

}  // namespace

fs::path CanaryModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

bool CanaryModels::modelsExist(const fs::path& folder, const CanaryPrecision& precision) {
    try {
        // Complete only when no required file is reported incomplete; an error while checking
        // counts as missing, so download fetches again.
        return ModelCache::incompleteFiles(folder, ModelNames::Canary::requiredModels(precision)).empty();
    } catch (const std::exception&) {
        return false;
    }
}

fs::path CanaryModels::download(const CanaryPrecision& precision, bool force,
                                const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / Repo::canary1bV2.folderName();
    if (force) {
        // Errors from removing the folder are ignored; the download still runs.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("Canary models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading Canary models (" + precision.rawValue() + ") from the model hub...");
    ModelHub::download(Repo::canary1bV2, root, precision.rawValue(), {}, DownloadConfig::defaults(), progressHandler);
    logger().info("Successfully downloaded Canary models");
    return folder;
}

CanaryModels CanaryModels::load(const fs::path& folder, const CanaryPrecision& precision) {
    // The preprocessor runs on the CPU only, the projection on CPU and neural engine, and the
    // encoder and decoder on the units the precision selects.
    const ml::ModelConfiguration cpu = MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuOnly);
    const ml::ModelConfiguration neural =
        MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
    const ml::ModelConfiguration weights = MLModelConfigurationUtils::defaultConfiguration(precision.computeUnits());
    CanaryModels models;
    models.preprocessor = loadCompiledOrPackagedModel("Preprocessor", folder, cpu, notFound);
    // The encoder and decoder names also come from the precision.
    models.encoder = loadCompiledOrPackagedModel(precision.encoderModel(), folder, weights, notFound);
    models.decoder = loadCompiledOrPackagedModel(precision.decoderModel(), folder, weights, notFound);
    models.projection = loadCompiledOrPackagedModel("Projection", folder, neural, notFound);
    models.tokenizer = std::make_shared<const TokenVocabulary>(loadTokenVocabulary(folder));
    logger().info("Loaded Canary (encoder/decoder: " + precision.rawValue() + ")");
    return models;
}

CanaryModels CanaryModels::downloadAndLoad(const CanaryPrecision& precision,
                                           const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    // The loader reads from the same folder that download fills: root joined with the repository's
    // folder name.
    return ModelHub::loadWithRecovery(Repo::canary1bV2, root, ModelNames::Canary::requiredModels(precision),
                                      precision.rawValue(), DownloadConfig::defaults(), progressHandler, [&] {
                                          return load(root / Repo::canary1bV2.folderName(), precision);
                                      });
}

}  // namespace vocalith
