/*
 * Downloads a Nemotron multilingual streaming variant, loads it once into a set of models that
 * many managers can share, and installs such a set into one manager. The download step picks a
 * folder from the language code and chunk size, fetching it or repairing a cached metadata.json or
 * tokenizer.json while holding a lock for that folder. Preloading reads and validates the metadata
 * first, loads the required encoder, then loads whichever optional decode models are present, and
 * refuses a set with no usable decode path. Installing replaces config, models and tokenizer under
 * the manager's mutex, then rebuilds the vocabulary bias, states, prediction options and step
 * buffers in that order.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/ASR/Shared/TokenVocabulary.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Function-local static, built on first use and shared by every free function and static member
// here.
const AppLogger& sharedLogger() {
    static const AppLogger logger("NemotronMultilingualStreaming");
    return logger;
}

// A filesystem error such as a permission failure is reported as "absent" rather than thrown.
bool sharedPathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Compiles a package into a private temporary folder, loads it and removes the copy: a shared preload
// keeps nothing beside the package.
std::shared_ptr<ml::Model> compileAndLoad(const fs::path& package, const ml::ModelConfiguration& configuration) {
    // The process id plus a per-process counter gives each call its own scratch folder, e.g. pid
    // 412 on its second call gives vocalith-compiled-412-2.
    static std::atomic<uint64_t> counter{0};
    std::error_code ignored;
    const fs::path scratch = fs::temp_directory_path() /
                             ("vocalith-compiled-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // Clears anything left by an earlier process that had the same pid before compiling into the
    // folder.
    fs::remove_all(scratch, ignored);
    // The destructor runs on a normal return and on a throw, so the scratch folder is removed even
    // when compiling or loading fails.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignoredError;
            fs::remove_all(folder, ignoredError);
        }
    } cleanup{scratch};
    // The compiled output is named from the package stem, e.g. encoder.mlpackage becomes
    // scratch/encoder.mlmodelc.
    const fs::path compiled = ml::Model::compileModel(package, scratch / (package.stem().string() + ".mlmodelc"));
    return ml::Model::load(compiled, configuration);
}

// Used for a required model. The compiled form wins when both forms exist, and if neither exists
// it throws, naming both files and the folder.
std::shared_ptr<ml::Model> loadShared(const fs::path& directory, const std::string& compiledName,
                                      const std::string& packageName, const ml::ModelConfiguration& configuration) {
    if (sharedPathExists(directory / compiledName)) return ml::Model::load(directory / compiledName, configuration);
    if (sharedPathExists(directory / packageName)) return compileAndLoad(directory / packageName, configuration);
    throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " +
                                     directory.string());
}

// The optional counterpart to loadShared, with the same preference for .mlmodelc. It returns
// nullptr when neither form exists, and callers treat null as "asset not shipped".
std::shared_ptr<ml::Model> loadOptionalShared(const fs::path& directory, const std::string& name,
                                              const ml::ModelConfiguration& configuration) {
    const fs::path compiled = directory / (name + ".mlmodelc");
    if (sharedPathExists(compiled)) {
        auto model = ml::Model::load(compiled, configuration);
        sharedLogger().info("Loaded shared " + name + ".mlmodelc");
        return model;
    }
    const fs::path package = directory / (name + ".mlpackage");
    if (sharedPathExists(package)) {
        auto model = compileAndLoad(package, configuration);
        sharedLogger().info("Compiled + loaded shared " + name + ".mlpackage");
        return model;
    }
    return nullptr;
}

// Works byte by byte in ASCII; the cast to unsigned char keeps toupper defined for bytes above
// 127.
std::string sharedUppercased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// One repair of a variant folder at a time in this process: two repairs moving the same tokenizer aside
// would each take the other's half-finished state for the cached copy.
std::mutex& variantLock(const fs::path& folder) {
    // tableMutex guards only the map, and the caller locks the returned per-folder mutex after
    // tableMutex is released. Entries are never erased, so the returned reference stays valid for
    // the rest of the process.
    static std::mutex tableMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ignored;
    // Resolving the path lets two spellings of one folder share a lock. If resolution yields an
    // empty path, the raw folder, lexically normalized, becomes the key instead.
    const fs::path key = fs::weakly_canonical(folder, ignored);
    std::lock_guard lock(tableMutex);
    auto& slot = locks[(key.empty() ? folder : key).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// True only when the file both parses and passes validate. Otherwise problem receives the error
// text; it is left untouched on success.
bool metadataReadable(const fs::path& metadata, std::string& problem) {
    try {
        NemotronMultilingualStreamingConfig config(metadata);
        config.validate();
        return true;
    } catch (...) {
        problem = describeError(std::current_exception());
        return false;
    }
}

}  // namespace

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& folder, const std::optional<ml::ModelConfiguration>& configuration) {
    const auto& logger = sharedLogger();
    ml::ModelConfiguration effective;
    // With no caller configuration it defaults to CPU plus Neural Engine, with low-precision GPU
    // accumulation allowed.
    if (configuration) {
        effective = *configuration;
    } else {
        effective.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
        effective.allowLowPrecisionAccumulationOnGPU = true;
    }
    logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");
    const fs::path metadata = folder / "metadata.json";
    // Checked before any model is loaded, so a folder without metadata fails before any compile or
    // load.
    if (!sharedPathExists(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    SharedNemotronMultilingualModels set;
    set.config = NemotronMultilingualStreamingConfig(metadata);
    set.config.validate();
    logger.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(set.config.vocabSize) + ", " + std::to_string(set.config.numPrompts) + " prompts");

    set.encoder = loadShared(folder, "encoder.mlmodelc", "encoder.mlpackage", effective);
    // Any declared state marks the encoder as stateful. That state is per stream, so each consumer
    // must make its own rather than share one here.
    set.encoderIsStateful = !set.encoder->description().states.empty();
    if (set.encoderIsStateful)
        logger.info("Encoder has MLState — per-stream state will be allocated on consumer init");

    set.decoder = loadOptionalShared(folder, "decoder", effective);
    set.joint = loadOptionalShared(folder, "joint", effective);
    // At most one fused decoder is loaded, tried in the order argmax, no-encoder-projection,
    // plain. E.g. with both decoder_joint_argmax and decoder_joint on disk, only the argmax one is
    // loaded.
    set.decoderJointArgmax = loadOptionalShared(folder, "decoder_joint_argmax", effective);
    if (!set.decoderJointArgmax) set.decoderJointNoEncProj = loadOptionalShared(folder, "decoder_joint_noencproj", effective);
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj)
        set.decoderJoint = loadOptionalShared(folder, "decoder_joint", effective);
    // The batched joint can get its own compute units from an environment variable. A recognized
    // value replaces the whole configuration, not only its compute units.
    set.jointNoEncProjBatched = loadOptionalShared(
        folder, "joint_noencproj_batched", computeUnitOverride("VOCALITH_JOINT_BATCHED_CU", effective, logger));

    // A usable set needs a fused decoder or both bare halves; a lone decoder or a lone joint does
    // not count.
    const bool fused = set.decoderJoint || set.decoderJointArgmax || set.decoderJointNoEncProj;
    const bool barePair = set.decoder && set.joint;
    if (!fused && !barePair) {
        throw ASRError::processingFailed("No decode path in " + folder.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    }
    // The batched joint is only accepted together with the bare decoder and joint, so a set never
    // holds the batched model without them.
    if (set.jointNoEncProjBatched && !barePair) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    }
    if (!set.jointNoEncProjBatched && !set.decoder && !set.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");

    // The tokenizer receives the language-tag token ids from the validated config.
    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json",
                                                                          set.config.langTagTokenIds);
    logger.info("Shared models preload complete — ready for N consumers");
    // Stored so each consumer installs the same configuration the shared models were loaded with.
    set.mlConfiguration = effective;
    return set;
}

// Checks happen before the lock and before any member changes, so a rejected set leaves the
// manager as it was.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& models) {
    if (!models.encoder || !models.tokenizer)
        throw ASRError::processingFailed("Shared Nemotron multilingual models lack an encoder or a tokenizer");
    // Refused before anything changes: the ids feed 32-bit model inputs and the sizes drive allocations.
    models.config.validate();
    // Held for the whole install, so other locked calls never see a half-replaced set.
    std::lock_guard lock(mutex_);
    installSharedLocked(models);
}

// Requires mutex_ to be held. Every field that depends on config, models or tokenizer is replaced
// here before the rebuild calls that read them.
void StreamingNemotronMultilingualAsrManager::installSharedLocked(const SharedNemotronMultilingualModels& models) {
    partialText_ = {};  // built with the tokenizer being replaced
    mlConfiguration_ = models.mlConfiguration;
    config_ = models.config;
    // Decoding restarts from the blank token and the default prompt of the new config.
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<int32_t>(config_.defaultPromptId);
    // Both extractors are rebuilt for the new feature count, replacing any built for an earlier
    // config.
    melExtractor_.emplace(config_.melFeatures);
    prefetchMelExtractor_.emplace(config_.melFeatures);
    encoder_ = models.encoder;
    decoder_ = models.decoder;
    joint_ = models.joint;
    decoderJoint_ = models.decoderJoint;
    decoderJointArgmax_ = models.decoderJointArgmax;
    decoderJointNoEncProj_ = models.decoderJointNoEncProj;
    jointNoEncProjBatched_ = models.jointNoEncProjBatched;
    tokenizer_ = models.tokenizer;
    // K is read from the second dimension of the encoder_proj input, e.g. shape [1, 4, 640] gives
    // K = 4. A missing input, a short shape or a non-positive size keeps the previous K.
    if (jointNoEncProjBatched_) {
        if (const auto* input = jointNoEncProjBatched_->description().input("encoder_proj");
            input && input->shape.size() >= 2 && input->shape[1] > 0)
            jointNoEncProjBatchedK_ = input->shape[1];
    }
    // A bias built against an earlier tokenizer would match the wrong pieces.
    rebuildVocabularyBias();
    // resetStates makes the encoder state for a stateful encoder and drops the one of an earlier set.
    resetStates();
    // Runs after the models are replaced, so the output backings match the new models' output
    // shapes.
    refreshPredictionOptions();
    makeStepBuffers();
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// An absent model yields nullopt, so each options slot follows its model's presence.
void StreamingNemotronMultilingualAsrManager::refreshPredictionOptions() {
    encoderPredictionOptions_ = makePredictionOptions(encoder_);
    decoderPredictionOptions_ = makePredictionOptions(decoder_);
    jointPredictionOptions_ = makePredictionOptions(joint_);
    decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_);
    decoderJointArgmaxPredictionOptions_ = makePredictionOptions(decoderJointArgmax_);
    decoderJointNoEncProjPredictionOptions_ = makePredictionOptions(decoderJointNoEncProj_);
    jointNoEncProjBatchedPredictionOptions_ = makePredictionOptions(jointNoEncProjBatched_);
}

// Each allocation is tried on its own. A failure clears the two encoder buffers, but leaves the
// token and length buffers with their previous values.
void StreamingNemotronMultilingualAsrManager::makeStepBuffers() {
    try {
        encoderStepBuf_ = ml::MultiArray(ml::Shape{1, config_.encoderDim, 1}, ml::DataType::float32);
    } catch (...) {
        encoderStepBuf_ = {};
    }
    try {
        encoderProjStepBuf_ = ml::MultiArray(ml::Shape{1, 1, 640}, ml::DataType::float32);
    } catch (...) {
        encoderProjStepBuf_ = {};
    }
    try {
        tokenInputBuf_ = ml::MultiArray(ml::Shape{1, 1}, ml::DataType::int32);
    } catch (...) {
    }
    try {
        ml::MultiArray length(ml::Shape{1}, ml::DataType::int32);
        // The length buffer always holds 1, a single-token length.
        length.setValue(int64_t{0}, 1);
        tokenLenBuf_ = length;
    } catch (...) {
    }
}

// An unset variable returns base unchanged. Matching is case-insensitive, e.g. "cpu" becomes CPU
// and selects cpuOnly. An unknown value logs a warning and returns base. A known value returns a
// fresh configuration with only computeUnits set.
ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(const std::string& name,
                                                                                   const ml::ModelConfiguration& base,
                                                                                   const AppLogger& logger) {
    const char* raw = std::getenv(name.c_str());
    if (!raw) return base;
    const std::string value = sharedUppercased(raw);
    std::optional<ml::ComputeUnits> units;
    if (value == "CPU" || value == "CPU_ONLY") units = ml::ComputeUnits::cpuOnly;
    else if (value == "CPU_AND_NE") units = ml::ComputeUnits::cpuAndNeuralEngine;
    else if (value == "CPU_AND_GPU") units = ml::ComputeUnits::cpuAndGPU;
    else if (value == "ALL") units = ml::ComputeUnits::all;
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
        return base;
    }
    ml::ModelConfiguration overridden;
    overridden.computeUnits = *units;
    // Logs the numeric enum value, not a name.
    logger.info(name + "=" + value + " → MLComputeUnits." + std::to_string(static_cast<int>(*units)));
    return overridden;
}

// Preallocates an output buffer for each fixed-shape output so predictions can write into it.
// Outputs named in the loopback list are left unbacked.
std::optional<ml::PredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(const Model& model) {
    if (!model) return std::nullopt;
    static const std::vector<std::string> loopbackOutputNames{"h_out",         "c_out",         "cache_channel_out",
                                                              "cache_time_out", "cache_len_out", "mel_cache_out"};
    std::map<std::string, ml::MultiArray, std::less<>> backings;
    for (const auto& output : model->description().outputs) {
        if (std::find(loopbackOutputNames.begin(), loopbackOutputNames.end(), output.name) != loopbackOutputNames.end())
            continue;
        // Only fixed shapes can be preallocated.
        if (!output.enumeratedShapes.empty() || !output.shapeRange.empty()) continue;
        if (output.shape.empty() ||
            std::any_of(output.shape.begin(), output.shape.end(), [](int64_t d) { return d <= 0; }))
            continue;
        try {
            backings.emplace(output.name, ml::MultiArray(output.shape, output.dataType));
        } catch (...) {
        }
    }
    // With no backable output there is nothing to set, so the model runs with default options.
    if (backings.empty()) return std::nullopt;
    ml::PredictionOptions options;
    options.setOutputBackings(std::move(backings));
    return options;
}

// Treats tokenizer.json as a flat object mapping id strings to pieces. It returns true only when a
// decimal key other than blankIdx maps to "<blank>", e.g. blankIdx 1024 with key "7" mapping to
// "<blank>". A missing file, unparsable JSON, a non-object, any non-string value or any exception
// returns false, so a doubtful file is kept.
bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                            const fs::path& metadataPath) {
    try {
        const NemotronMultilingualStreamingConfig config(metadataPath);
        std::ifstream file(tokenizerPath, std::ios::binary);
        if (!file) return false;
        std::ostringstream text;
        text << file.rdbuf();
        const auto document = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
        if (!document.is_object()) return false;
        bool corrupt = false;
        for (const auto& [key, value] : document.items()) {
            if (!value.is_string()) return false;
            if (value.get_ref<const std::string&>() != "<blank>") continue;
            const auto id = decimalTokenId(key);
            if (id && *id != config.blankIdx) corrupt = true;
        }
        return corrupt;
    } catch (...) {
        return false;
    }
}

// Used as the download filter: any path containing .mlpackage is skipped, so only the compiled
// models are fetched.
bool StreamingNemotronMultilingualAsrManager::skipsDownloadPath(const std::string& path) {
    return path.find(".mlpackage") != std::string::npos;
}

// A prefix match on the lowercased code, e.g. "pt-BR" becomes "pt-br" and maps to latin, while
// "ja" maps to multilingual.
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
    const std::string code = StringUtils::lowercased(languageCode);
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (code.starts_with(prefix)) return "latin";
    }
    return "multilingual";
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  const DownloadProgressHandler& progressHandler) {
    const auto& logger = sharedLogger();
    // E.g. "fr" with 560 gives "latin/560ms".
    const std::string subFolder = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path base = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path repoFolder = base / Repo::nemotronMultilingual.folderName();
    const fs::path variantFolder = repoFolder / subFolder;
    // Downloads the whole subfolder into the repository folder. It is shared by the first download
    // and by both repairs.
    const auto fetch = [&] {
        ModelHub::downloadSubdirectory(Repo::nemotronMultilingual, subFolder, repoFolder, DownloadConfig::defaults(),
                                       progressHandler, &skipsDownloadPath);
    };

    // Held across checks, renames and downloads, so a second call for the same folder waits and
    // then sees the repaired files.
    std::lock_guard repairLock(variantLock(variantFolder));
    const fs::path metadata = variantFolder / "metadata.json";
    // A folder with no metadata gets a fresh download and is returned without the tokenizer check.
    if (!sharedPathExists(metadata)) {
        logger.info("Downloading multilingual variant " + subFolder + " (.mlmodelc only)...");
        fetch();
        return variantFolder;
    }

    // A metadata file that cannot be read would fail every load: fetch it again rather than call the
    // folder sound.
    if (std::string problem; !metadataReadable(metadata, problem)) {
        logger.warning("Cached metadata.json at " + metadata.string() + " is unreadable (" + problem +
                       ") — re-downloading the variant");
        const fs::path aside = variantFolder / "metadata.json.corrupt";
        std::error_code ignored;
        fs::remove(aside, ignored);
        // This rename throws on failure, so the fetch is never attempted without the old copy
        // saved aside.
        fs::rename(metadata, aside);
        try {
            fetch();
        } catch (...) {
            // The saved copy is restored only if the failed fetch left no new metadata.json, and
            // the error is then rethrown.
            if (!sharedPathExists(metadata)) fs::rename(aside, metadata, ignored);
            throw;
        }
        // A successful fetch is trusted; the new metadata is not read again here.
        fs::remove(aside, ignored);
        logger.info("Repaired metadata.json for " + subFolder);
    }

    const fs::path tokenizer = variantFolder / "tokenizer.json";
    // A false result, including any doubt about the file, keeps the cached tokenizer.
    if (!tokenizerHasCorruptBlankEntry(tokenizer, metadata)) {
        logger.info("Using cached multilingual variant at " + variantFolder.string());
        return variantFolder;
    }
    logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                   " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file");
    const fs::path aside = variantFolder / "tokenizer.json.corrupt";
    std::error_code ignored;
    fs::remove(aside, ignored);
    // Like the metadata rename, this throws on failure before any download begins.
    fs::rename(tokenizer, aside);
    try {
        // Unlike the metadata repair, a failed tokenizer fetch is not rethrown. The cached copy is
        // put back if no new file arrived, and the folder is returned.
        fetch();
    } catch (...) {
        if (!sharedPathExists(tokenizer)) fs::rename(aside, tokenizer, ignored);
        logger.warning("Could not re-download tokenizer.json (" + describeError(std::current_exception()) +
                       "); keeping the cached copy");
        return variantFolder;
    }
    fs::remove(aside, ignored);
    logger.info("Repaired tokenizer.json for " + subFolder);
    return variantFolder;
}

// Downloads or repairs the variant, then preloads from the folder it returns; any failure in
// either step propagates.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<ml::ModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler) {
    return preloadShared(downloadVariant(languageCode, chunkMs, to, progressHandler), configuration);
}

}  // namespace vocalith
