/*
 * Finds, fetches and loads the Paraformer model set: a preprocessor, an encoder, a CIF-alphas
 * model, a decoder and a token vocabulary. The precision decides the encoder and decoder file
 * names; the other two models and vocab.json are the same for both precisions. download checks
 * completeness against that file list before fetching, load opens each model with its compute
 * units, and downloadAndLoad gives ModelHub a loader closure that reads from the same repository
 * folder.
 */
#include "Vocalith/ASR/Paraformer/ParaformerModels.hpp"

#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

const AppLogger& paraformerModelsLogger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

// Prefix for the not-found error of each of the four model loads.
const std::string notFound = "Paraformer model not found: ";

}  // namespace

fs::path ParaformerModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

ModelNames::NameSet ParaformerModels::requiredFiles(const ParaformerPrecision& precision) {
    return {"ParaformerPreprocessor.mlmodelc", precision.encoderModel() + ".mlmodelc", "ParaformerCifAlphas.mlmodelc",
            precision.decoderModel() + ".mlmodelc", "vocab.json"};
}

// Any exception while checking counts as incomplete, so the caller downloads again instead of
// failing.
bool ParaformerModels::modelsExist(const fs::path& folder, const ParaformerPrecision& precision) {
    try {
        return ModelCache::incompleteFiles(folder, requiredFiles(precision)).empty();
    } catch (const std::exception&) {
        return false;
    }
}

fs::path ParaformerModels::download(const ParaformerPrecision& precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / Repo::paraformerLargeZh.folderName();
    if (force) {
        // A removal error is ignored, so a folder that does not exist yet does not stop a forced
        // download.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        paraformerModelsLogger().info("Paraformer models already present at: " + folder.string());
        return folder;
    }
    paraformerModelsLogger().info("Downloading Paraformer models from the model hub...");
    // The hub writes under the models root; the returned path is that root joined with the
    // repository's folder name, the same folder load reads from.
    ModelHub::download(Repo::paraformerLargeZh, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    paraformerModelsLogger().info("Successfully downloaded Paraformer models");
    return folder;
}

ParaformerModels ParaformerModels::load(const fs::path& folder, const ParaformerPrecision& precision) {
    // The preprocessor runs on CPU only, while the encoder, CIF-alphas model and decoder may also
    // use the neural engine.
    const ml::ModelConfiguration cpu = MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuOnly);
    const ml::ModelConfiguration neural =
        MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
    ParaformerModels models;
    models.preprocessor = loadCompiledOrPackagedModel("ParaformerPreprocessor", folder, cpu, notFound);
    models.encoder = loadCompiledOrPackagedModel(precision.encoderModel(), folder, neural, notFound);
    models.cifAlphas = loadCompiledOrPackagedModel("ParaformerCifAlphas", folder, neural, notFound);
    models.decoder = loadCompiledOrPackagedModel(precision.decoderModel(), folder, neural, notFound);
    models.vocabulary = loadTokenVocabulary(folder);
    paraformerModelsLogger().info("Loaded Paraformer (encoder/decoder: " + precision.rawValue() +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

ParaformerModels ParaformerModels::downloadAndLoad(const ParaformerPrecision& precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    return ModelHub::loadWithRecovery(Repo::paraformerLargeZh, root, requiredFiles(precision), std::nullopt,
                                      DownloadConfig::defaults(), progressHandler, [&] {
                                          return load(root / Repo::paraformerLargeZh.folderName(), precision);
                                      });
}

}  // namespace vocalith
