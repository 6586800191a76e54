/*
 * Locates, downloads and loads the SenseVoice files under the default models directory. The
 * required files are the preprocessor, the precision's encoder and vocab.json. download fetches
 * nothing when these are complete, unless forced to. downloadAndLoad hands the file list and a
 * loading callback to the hub's recovery routine, and load reads the preprocessor on CPU only and
 * the encoder with the precision's compute units.
 */
#include "Vocalith/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

const AppLogger& senseVoiceModelsLogger() {
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

}  // namespace

fs::path SenseVoiceModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

ModelNames::NameSet SenseVoiceModels::requiredFiles(const SenseVoiceEncoderPrecision& precision) {
    return {"SenseVoicePreprocessor.mlmodelc", precision.encoderModel() + ".mlmodelc", "vocab.json"};
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, const SenseVoiceEncoderPrecision& precision) {
    // An error while checking the cache counts as incomplete, so a download runs instead of the
    // check failing.
    try {
        return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
    } catch (const std::exception&) {
        return false;
    }
}

fs::path SenseVoiceModels::download(const SenseVoiceEncoderPrecision& precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / Repo::senseVoiceSmall.folderName();
    if (force) {
        // A failed removal is ignored, and the download still runs.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        senseVoiceModelsLogger().info("SenseVoice models already present at: " + folder.string());
        return folder;
    }
    senseVoiceModelsLogger().info("Downloading SenseVoice models from the model hub...");
    ModelHub::download(Repo::senseVoiceSmall, root, precision.rawValue(), {}, DownloadConfig::defaults(),
                       progressHandler);
    senseVoiceModelsLogger().info("Successfully downloaded SenseVoice models");
    return folder;
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, const SenseVoiceEncoderPrecision& precision) {
    // The same prefix serves both model loads for their not-found errors.
    const std::string notFound = "SenseVoice model not found: ";
    SenseVoiceModels models;
    // The preprocessor, the encoder and the vocabulary load in that order; the first failure
    // throws and no models are returned.
    models.preprocessor = loadCompiledOrPackagedModel(
        "SenseVoicePreprocessor", folder, MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuOnly),
        notFound);
    models.encoder = loadCompiledOrPackagedModel(
        precision.encoderModel(), folder,
        MLModelConfigurationUtils::defaultConfiguration(precision.encoderComputeUnits()), notFound);
    models.vocabulary = loadTokenVocabulary(folder);
    senseVoiceModelsLogger().info("Loaded SenseVoice (encoder: " + precision.rawValue() +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(const SenseVoiceEncoderPrecision& precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    // The callback loads from the same repository folder that download fills, so a recovered
    // download is picked up by the reload.
    return ModelHub::loadWithRecovery(Repo::senseVoiceSmall, root, requiredFiles(precision), precision.rawValue(),
                                      DownloadConfig::defaults(), progressHandler, [&] {
                                          return load(root / Repo::senseVoiceSmall.folderName(), precision);
                                      });
}

}  // namespace vocalith
