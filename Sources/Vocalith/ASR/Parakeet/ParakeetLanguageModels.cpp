/*
 * Finds, downloads and loads the preprocessor, encoder, decoder and optional joint model of one
 * Parakeet family, together with its vocabulary. download checks the target folder; when files are
 * missing or a refresh is forced, it asks ModelHub for them in the repository folder beside the
 * target. load asks ModelHub for the same names and collects the returned models. It throws unless
 * every required model arrived, then reads the vocabulary from the given folder. downloadAndLoad
 * runs these two steps in that order and passes download's folder to load.
 */
#include "Vocalith/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include <fstream>
#include <sstream>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

namespace {

// The error_code overload does not throw, so a path that cannot be inspected reads as missing.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Used only to log which encoder precision was loaded.
const char* encoderLabel(const ParakeetLanguageModelConfig& family, bool useInt8Encoder) {
    if (!family.hasInt8Encoder) return "default";
    return useInt8Encoder ? "int8" : "fp32";
}

// The hub keeps a repository in the folder named after it, under the folder's parent.
fs::path hubDirectory(const fs::path& folder) {
    // A trailing separator leaves no filename, so one level is stripped first; as a result, both
    // /m/repo/ and /m/repo give /m.
    fs::path clean = folder;
    if (!clean.has_filename() && clean.has_parent_path()) clean = clean.parent_path();
    return clean.parent_path();
}

}  // namespace

// Used when the caller supplies no configuration to load.
platform::ml::ModelConfiguration ParakeetLanguageModels::defaultConfiguration() {
    platform::ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

fs::path ParakeetLanguageModels::defaultCacheDirectory(const ParakeetLanguageModelConfig& family) {
    return MLModelConfigurationUtils::defaultModelsDirectory(family.repo);
}

const std::string& ParakeetLanguageModels::chosenEncoderFile(const ParakeetLanguageModelConfig& family,
                                                             bool useInt8Encoder) {
    // The fp32 file is chosen only when the family has two precisions, the 8-bit one was declined
    // and an fp32 name is set. Otherwise encoderFileName is used, whatever its precision.
    if (family.hasInt8Encoder && !useInt8Encoder && family.fp32EncoderFileName) return *family.fp32EncoderFileName;
    return family.encoderFileName;
}

bool ParakeetLanguageModels::modelsExist(const ParakeetLanguageModelConfig& family, const fs::path& folder) {
    // Checks only that the files are present, not their content.
    if (!pathExists(folder / family.preprocessorFileName) || !pathExists(folder / family.decoderFileName)) return false;
    if (family.hasInt8Encoder && family.fp32EncoderFileName) {
        // Either encoder precision is enough for the folder to count as complete.
        if (!pathExists(folder / family.encoderFileName) && !pathExists(folder / *family.fp32EncoderFileName)) return false;
    } else if (!pathExists(folder / family.encoderFileName)) {
        return false;
    }
    if (family.jointFileName && !pathExists(folder / *family.jointFileName)) return false;
    return pathExists(folder / family.vocabularyFileName);
}

ParakeetLanguageModels::Vocabulary ParakeetLanguageModels::loadVocabulary(const ParakeetLanguageModelConfig& family,
                                                                          const fs::path& folder) {
    const AppLogger logger(family.loggerCategory);
    const fs::path path = folder / family.vocabularyFileName;
    if (!pathExists(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file && !file.eof()) throw std::runtime_error("Could not read " + path.string());
    auto vocabulary = AsrModels::decodeVocabulary(text.str());
    if (!vocabulary) {
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
    logger.info("Loaded " + family.displayName + " vocabulary with " + std::to_string(vocabulary->size()) +
                " tokens from " + path.string());
    return std::move(*vocabulary);
}

ParakeetLanguageModels ParakeetLanguageModels::load(const ParakeetLanguageModelConfig& family, const fs::path& folder,
                                                    bool useInt8Encoder,
                                                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                                                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const AppLogger logger(family.loggerCategory);
    logger.info("Loading " + family.displayName + " models from: " + folder.string());
    // The compute units from this configuration go to ModelHub, and the whole configuration is
    // kept on the returned bundle.
    const platform::ml::ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const std::string& encoderFile = chosenEncoderFile(family, useInt8Encoder);
    std::vector<std::string> names{family.preprocessorFileName, encoderFile, family.decoderFileName};
    if (family.jointFileName) names.push_back(*family.jointFileName);
    SystemInfo::logOnce(logger);
    // Models come from ModelHub's repository folder under the parent of folder, while the
    // vocabulary below is read from folder itself.
    auto loaded = ModelHub::loadModels(family.repo, names, hubDirectory(folder), config.computeUnits, std::nullopt,
                                       DownloadConfig::defaults(), progressHandler, stop);
    // A missing name yields null, so the checks below report missing models with one error instead
    // of failing here.
    const auto take = [&](const std::string& name) -> ModelPtr {
        const auto found = loaded.find(name);
        return found == loaded.end() ? nullptr : found->second;
    };
    ParakeetLanguageModels models;
    models.preprocessor = take(family.preprocessorFileName);
    models.encoder = take(encoderFile);
    models.decoder = take(family.decoderFileName);
    if (!models.preprocessor || !models.encoder || !models.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + family.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    // A family without a joint file leaves joint null; a family that names one must load it.
    if (family.jointFileName) {
        models.joint = take(*family.jointFileName);
        if (!models.joint) throw AsrModelsError::loadingFailed("Failed to load " + family.displayName + " joint model");
    }
    logger.info(std::string("Loaded preprocessor, encoder (") + encoderLabel(family, useInt8Encoder) + "), decoder" +
                (models.joint ? ", and joint" : ""));
    // The vocabulary is read last, so a missing vocabulary throws only after every model has
    // loaded.
    models.vocabulary = loadVocabulary(family, folder);
    logger.info("Successfully loaded " + family.displayName + " models with " +
                std::to_string(models.vocabulary.size()) + " tokens");
    models.configuration = config;
    models.blankId = family.blankId;
    return models;
}

fs::path ParakeetLanguageModels::download(const ParakeetLanguageModelConfig& family,
                                          const std::optional<fs::path>& folder, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force,
                                          const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const AppLogger logger(family.loggerCategory);
    const fs::path target = folder.value_or(defaultCacheDirectory(family));
    logger.info("Preparing " + family.displayName + " models at: " + target.string());
    // Forcing deletes the repository folder before the download and skips the presence check.
    if (force) {
        // The hub reads the repository's own folder beside the target; the target may be another one.
        const fs::path repoFolder = hubDirectory(target) / family.repo.folderName();
        if (pathExists(repoFolder)) fs::remove_all(repoFolder);
    } else if (modelsExist(family, target)) {
        logger.info(family.displayName + " models already present at: " + target.string());
        return target;
    }
    std::vector<std::string> names{family.preprocessorFileName, family.decoderFileName};
    // Only the chosen encoder is requested, unless both were asked for and the family names an
    // fp32 file. In that case the second entry is the precision that was not chosen.
    if (family.hasInt8Encoder) {
        names.push_back(chosenEncoderFile(family, useInt8Encoder));
        if (downloadBothEncoders && family.fp32EncoderFileName) {
            names.push_back(useInt8Encoder ? *family.fp32EncoderFileName : family.encoderFileName);
        }
    } else {
        names.push_back(family.encoderFileName);
    }
    if (family.jointFileName) names.push_back(*family.jointFileName);
    SystemInfo::logOnce(logger);
    // The models it returns are discarded here, and the compute units are fixed instead of coming
    // from any configuration.
    ModelHub::loadModels(family.repo, names, hubDirectory(target), ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                         DownloadConfig::defaults(), progressHandler, stop);
    logger.info("Successfully downloaded " + family.displayName + " models");
    return target;
}

ParakeetLanguageModels ParakeetLanguageModels::downloadAndLoad(
    const ParakeetLanguageModelConfig& family, const std::optional<fs::path>& folder, bool useInt8Encoder,
    const std::optional<platform::ml::ModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler,
    std::stop_token stop) {
    // Never forces a refresh and fetches only the chosen encoder, so a folder that is already
    // complete loads without a download.
    const fs::path target = download(family, folder, useInt8Encoder, false, false, progressHandler, stop);
    return load(family, target, useInt8Encoder, configuration, progressHandler, stop);
}

}  // namespace vocalith
