/*
 * Locates, downloads and loads the pair of CTC models together with the vocab.json token table.
 * download fetches through ModelHub into the folder above the target. load asks ModelHub for both
 * models again and then reads the vocabulary from the folder. loadDirect instead loads the model
 * files from the folder, compiling into the temporary directory when a direct load throws.
 * loadVocabulary requires the token ids to run without gaps from 0.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

const AppLogger& ctcModelsLogger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// symlink_status makes a dangling symlink count as present. Any error counts as absent.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The folder that holds `folder`: "/a/b/" names the folder b as "/a/b" does, so both give "/a".
fs::path parentOf(fs::path folder) {
    while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    return folder.parent_path();
}

// Accepts one leading '+', then what from_chars takes as a decimal integer. "+-3" is refused,
// while "-3" gives -3, which loadVocabulary later rejects as a gap. Trailing text or spaces also
// give no id.
std::optional<int64_t> tokenId(const std::string& key) {
    std::string_view digits = key;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // '+' was taken off; a second sign is not allowed.
    if (digits.empty() || (key.front() == '+' && digits.front() == '-')) return std::nullopt;
    int64_t value = 0;
    const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
    return value;
}

CtcModels::ModelPtr takeOrNull(const ModelHub::LoadedModels& loaded, std::string_view name) {
    const auto found = loaded.find(std::string(name));
    return found == loaded.end() ? nullptr : found->second;
}

// A missing file throws modelNotFound. If the direct load throws, the model is compiled into a
// temporary path named with the process id, and a failed compile propagates. If no temporary
// directory is found, the error-code overload returns an empty path, so the name is relative.
CtcModels::ModelPtr loadOne(const fs::path& folder, std::string_view fileName, std::string_view name,
                            const ml::ModelConfiguration& configuration) {
    const fs::path path = folder / fileName;
    if (!pathExists(path)) throw AsrModelsError::modelNotFound(std::string(name), path);
    try {
        auto model = ml::Model::load(path, configuration);
        ctcModelsLogger().info("Loaded " + std::string(name) + " directly from: " + path.string());
        return model;
    } catch (const std::exception&) {
        ctcModelsLogger().info("Direct load failed, attempting compilation...");
    }
    std::error_code error;
    const fs::path compiled = fs::temp_directory_path(error) /
                              ("vocalith-" + std::string(name) + "-" + std::to_string(::getpid()) + ".mlmodelc");
    return ml::Model::load(ml::Model::compileModel(path, compiled), configuration);
}

}  // namespace

fs::path CtcModels::defaultCacheDirectory(const CtcModelVariant& variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(variant.repo());
}

bool CtcModels::modelsExist(const fs::path& folder) {
    return pathExists(folder / ModelNames::CTC::melSpectrogramPath) &&
           pathExists(folder / ModelNames::CTC::audioEncoderPath) && pathExists(folder / ModelNames::CTC::vocabularyPath);
}

// Models run on the CPU and Neural Engine, with low-precision GPU accumulation allowed.
ml::ModelConfiguration CtcModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// With force set, only the repository folder under the parent is removed, not the target itself.
// Without it, an early return happens when all three files exist. Otherwise each model is
// requested from ModelHub in turn, into the parent folder.
fs::path CtcModels::download(const std::optional<fs::path>& folder, const CtcModelVariant& variant, bool force) {
    const fs::path target = folder.value_or(defaultCacheDirectory(variant));
    const std::string displayName(variant.displayName());
    ctcModelsLogger().info("Preparing CTC models (" + displayName + ") at: " + target.string());
    const fs::path parent = parentOf(target);
    if (force) {
        // Only the repository folder the hub fills is replaced: a caller's folder may hold anything.
        const fs::path repositoryFolder = parent / variant.repo().folderName();
        if (pathExists(repositoryFolder)) fs::remove_all(repositoryFolder);
    } else if (modelsExist(target)) {
        ctcModelsLogger().info("CTC models already present at: " + target.string());
        return target;
    }
    for (const auto name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        ModelHub::loadModels(variant.repo(), {std::string(name)}, parent, ml::ComputeUnits::cpuAndNeuralEngine,
                             std::nullopt, DownloadConfig::defaults());
    }
    ctcModelsLogger().info("Successfully downloaded CTC models (" + displayName + ")");
    return target;
}

// The models come from ModelHub under the parent of `folder`; only the vocabulary is read from
// `folder` itself. If either model is missing from the hub's result, loadingFailed is thrown.
CtcModels CtcModels::load(const fs::path& folder, const CtcModelVariant& variant) {
    const std::string displayName(variant.displayName());
    ctcModelsLogger().info("Loading CTC models (" + displayName + ") from: " + folder.string());
    const auto configuration = defaultConfiguration();
    const auto loaded = ModelHub::loadModels(
        variant.repo(),
        {std::string(ModelNames::CTC::melSpectrogramPath), std::string(ModelNames::CTC::audioEncoderPath)},
        parentOf(folder), configuration.computeUnits, std::nullopt, DownloadConfig::defaults());
    CtcModels models;
    models.melSpectrogram = takeOrNull(loaded, ModelNames::CTC::melSpectrogramPath);
    models.encoder = takeOrNull(loaded, ModelNames::CTC::audioEncoderPath);
    if (!models.melSpectrogram || !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    models.vocabulary = loadVocabulary(folder);
    ctcModelsLogger().info("Successfully loaded CTC models (" + displayName + ") and vocabulary");
    models.configuration = configuration;
    models.variant = variant;
    return models;
}

CtcModels CtcModels::loadDirect(const fs::path& folder, const CtcModelVariant& variant) {
    ctcModelsLogger().info("Loading CTC models directly from: " + folder.string());
    CtcModels models;
    models.configuration = defaultConfiguration();
    models.variant = variant;
    models.melSpectrogram = loadOne(folder, ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::melSpectrogram,
                                    models.configuration);
    models.encoder = loadOne(folder, ModelNames::CTC::audioEncoderPath, ModelNames::CTC::audioEncoder,
                             models.configuration);
    ctcModelsLogger().info("CTC models loaded with computeUnits: " +
                  std::string(ml::computeUnitsName(models.configuration.computeUnits)));
    models.vocabulary = loadVocabulary(folder);
    ctcModelsLogger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) +
                  " vocab tokens)");
    return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, const CtcModelVariant& variant) {
    return load(download(folder, variant, false), variant);
}

// JSON parse errors propagate from the parser. A non-string piece throws even under a key that is
// not an id, because that check comes first. Keys that are not ids are skipped. Two keys naming
// one id, such as "1" and "+1", throw.
CtcModels::Vocabulary CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path path = folder / ModelNames::CTC::vocabularyPath;
    if (!pathExists(path)) throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::vocabularyPath), path);
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (!stream || stream.bad()) {
        throw fs::filesystem_error("Cannot read vocab.json", path, std::make_error_code(std::errc::io_error));
    }
    const auto document = nlohmann::json::parse(contents.str());
    const auto invalid = [&](const std::string& reason) {
        return AsrModelsError::loadingFailed("Invalid vocab.json at " + path.string() + ": " + reason);
    };
    if (!document.is_object()) throw invalid("expected an object from token id to piece");

    Vocabulary vocabulary;
    for (const auto& [key, piece] : document.items()) {
        if (!piece.is_string()) throw invalid("the piece of key '" + key + "' is not a string");
        const auto id = tokenId(key);
        if (!id) continue;
        if (!vocabulary.emplace(*id, piece.get<std::string>()).second) {
            throw invalid("two keys name token id " + std::to_string(*id));
        }
    }
    if (vocabulary.empty()) throw invalid("no token ids");
    // With a gap or a negative id the count no longer names the first id past the pieces.
    for (int64_t id = 0; id < static_cast<int64_t>(vocabulary.size()); ++id) {
        if (!vocabulary.contains(id)) throw invalid("token id " + std::to_string(id) + " is missing");
    }
    ctcModelsLogger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

}  // namespace vocalith
