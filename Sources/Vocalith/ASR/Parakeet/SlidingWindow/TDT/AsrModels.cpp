/*
 * Finds, downloads, checks and loads the compiled models and vocabulary of one model version. load
 * and download fetch each model through ModelHub into the version's repository folder, which sits
 * beside the folder given. The vocabulary is read last through loadWithRecovery, so a damaged
 * vocabulary can be replaced together with the models it belongs to. A vocabulary is a JSON array
 * of strings or an object with integer keys, and it must hold every id below the version's blank
 * id. loadLocal reads a plain folder without the hub, while modelsExist, modelsUsable and
 * isModelValid check the files without building an AsrModels.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/Capabilities.hpp"
#include "Platform/Net/Url.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/FileError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

using platform::ml::ComputeUnits;

// The logger is a function-local static, created on first use.
const AppLogger& logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// The error_code overload is used, so a path that cannot be examined reads as absent instead of
// throwing.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // Only v3 has a precision variant on the hub; for other versions the precision has no effect
    // here.
    if (version == AsrModelVersion::v3) return precision.rawValue();
    return std::nullopt;
}

// A signed base-10 integer with an optional sign and nothing else, within 64 bits.
std::optional<std::int64_t> parseTokenId(const std::string& key) {
    // "+12" gives 12 and "-3" gives -3; "12a", "1.0" and " 7" give none.
    std::size_t i = 0;
    if (!key.empty() && (key[0] == '+' || key[0] == '-')) i = 1;
    // An empty key or a lone sign gives none.
    if (i == key.size()) return std::nullopt;
    for (std::size_t j = i; j < key.size(); ++j) {
        if (key[j] < '0' || key[j] > '9') return std::nullopt;
    }
    // strtoll sets errno only on failure, so it is cleared first. A value past 64 bits, such as a
    // 20-digit key, sets ERANGE and gives none.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(key.c_str(), &end, 10);
    if (errno == ERANGE || end != key.c_str() + key.size()) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// This is an internal marker. parseVocabulary and decodeVocabulary each translate it into their
// own failure.
struct FormatError {};

// Every value is checked before any entry is added, so a bad value throws without leaving a
// partial vocabulary behind.
AsrModels::Vocabulary vocabularyFrom(const nlohmann::json& document) {
    AsrModels::Vocabulary vocabulary;
    if (document.is_array()) {
        for (const auto& element : document) {
            if (!element.is_string()) throw FormatError{};
        }
        for (std::size_t i = 0; i < document.size(); ++i) {
            // An array position becomes the id, so ["a","b"] maps 0 to "a" and 1 to "b".
            vocabulary.emplace(static_cast<std::int64_t>(i), document[i].get<std::string>());
        }
        return vocabulary;
    }
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            if (!value.is_string()) throw FormatError{};
        }
        for (const auto& [key, value] : document.items()) {
            // Keys that are not integers are skipped without error. Because nlohmann's default
            // object iterates keys in sorted order, "+1" comes before "1", and the later key
            // overwrites the earlier one for id 1.
            if (const auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
        }
        return vocabulary;
    }
    // A top-level number, string, boolean or null is a format error.
    throw FormatError{};
}

// One compiled model through the hub, which fetches the repository when needed and repairs a bad cache once.
AsrModels::ModelPtr hubLoad(const Repo& repo, const std::string& name, const fs::path& root,
                            ComputeUnits units, const std::optional<std::string>& variant,
                            const DownloadProgressHandler& progressHandler, const std::stop_token& stop) {
    // Only the one name is requested. A result map that lacks it gives null rather than an error.
    auto models = ModelHub::loadModels(repo, {name}, root, units, variant, DownloadConfig::defaults(),
                                       progressHandler, stop);
    const auto found = models.find(name);
    return found == models.end() ? nullptr : found->second;
}

// A vocabulary that lacks an id below the blank, whichever load finds it.
constexpr std::string_view kVocabularyGap = "Local vocabulary must contain every token before the blank ID";

// The hub's report of a damage it could not mend names every file of the set it would replace together;
// what was found wanting is the vocabulary alone, and the report says so.
[[noreturn]] void throwNamingVocabulary(const DownloadError& error, const std::string& name) {
    if (error.kind() != DownloadError::Kind::modelDamaged) throw error;
    // Every path through this function throws, as its noreturn declaration requires.
    throw DownloadError::modelDamaged(error.repo(), {name}, error.reason());
}

}  // namespace

void AsrModels::checkPlatformSupport(AsrModelVersion version) {
    // redux and corvane2 are the only compressed versions; every other version passes without
    // consulting the capabilities.
    const bool compressed = version == AsrModelVersion::redux || version == AsrModelVersion::corvane2;
    if (!compressed || platform::ml::capabilities().compressedEncoderOperations) return;
    throw AsrModelsError::loadingFailed(
        version.displayName() +
        " requires a model runtime with the operations of its compressed encoder, "
        "which this one lacks. Use AsrModelVersion.ultra instead.");
}

// Precision changes only the v3 encoder name. tdtJa uses its own decoder, joint and vocabulary
// names.
AsrModels::FileNames AsrModels::getModelFileNames(AsrModelVersion version,
                                                  ParakeetEncoderPrecision precision) {
    namespace N = ModelNames::ASR;
    const std::string vocabulary(N::vocabularyFile);
    switch (version.kind()) {
        case AsrModelVersion::Kind::v2:
        case AsrModelVersion::Kind::tdtCtc110m:
            return {std::string(N::encoderFile), std::string(N::decoderFile), std::string(N::jointFile),
                    vocabulary};
        case AsrModelVersion::Kind::v3:
            return {precision.encoderFileName(), std::string(N::decoderFile), std::string(N::jointV3File),
                    vocabulary};
        case AsrModelVersion::Kind::redux:
        case AsrModelVersion::Kind::ultra:
        case AsrModelVersion::Kind::corvane2:
            return {std::string(N::encoderFile), std::string(N::decoderFile), std::string(N::jointV3File),
                    vocabulary};
        case AsrModelVersion::Kind::tdtJa:
            return {std::string(N::encoderFile), "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"};
    }
    // Reached only for a kind outside the enumeration; it gives empty names.
    return {};
}

// Returns the preprocessor, decoder and joint, plus the encoder unless the encoder is fused. The
// vocabulary is never included, so callers add it where they need it.
std::unordered_set<std::string> AsrModels::getRequiredModels(AsrModelVersion version,
                                                             ParakeetEncoderPrecision precision) {
    const std::string preprocessor(ModelNames::ASR::preprocessorFile);
    const FileNames names = getModelFileNames(version, precision);
    if (version.hasFusedEncoder()) return {preprocessor, names.decoder, names.joint};
    return {preprocessor, names.encoder, names.decoder, names.joint};
}

const std::unordered_set<std::string>& AsrModels::requiredModelNames() {
    // Always the v2 int8 set, computed once on first use.
    static const auto names = getRequiredModels(AsrModelVersion::v2, ParakeetEncoderPrecision::int8);
    return names;
}

fs::path AsrModels::repoPath(const fs::path& folder, AsrModelVersion version) {
    // A trailing slash would make the folder its own parent.
    fs::path clean = folder;
    if (!clean.has_filename() && clean.has_parent_path()) clean = clean.parent_path();
    // The folder's last component is replaced: both "/x/models" and "/x/models/" give "/x" joined
    // with the repository's folder name.
    return clean.parent_path() / version.repo().folderName();
}

platform::ml::ModelConfiguration AsrModels::defaultConfiguration() {
    platform::ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // The default configuration uses CPU and neural engine and allows low-precision accumulation
    // on the GPU.
    configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

platform::ml::ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    platform::ml::ModelConfiguration configuration;
    // When the CI environment variable is set, everything runs on the CPU regardless of the
    // hardware.
    configuration.computeUnits = std::getenv("CI") ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

platform::ml::PredictionOptions AsrModels::optimizedPredictionOptions() {
    platform::ml::PredictionOptions options;
    options.setOutputBackings({});
    return options;
}

AsrModels::Vocabulary AsrModels::parseVocabulary(const fs::path& path) {
    // A missing file is logged as a warning and reported as modelNotFound, which loadVocabulary
    // treats as absence rather than damage.
    if (!pathExists(path)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(path.filename().string(), path);
    }
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) throw std::runtime_error("The file could not be opened.");
        std::ostringstream text;
        // The whole file is read into memory before it is parsed.
        text << file.rdbuf();
        if (file.bad()) throw std::runtime_error("The file could not be read.");
        const auto document = nlohmann::json::parse(text.str());
        if (!document.is_array() && !document.is_object()) {
            throw std::runtime_error("The top level is neither an array nor an object.");
        }
        auto vocabulary = vocabularyFrom(document);
        logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                      path.string());
        return vocabulary;
    } catch (const FormatError&) {
        throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    } catch (const std::exception& error) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

// Malformed JSON and wrong shapes give nullopt without logging. Any other exception still
// propagates.
std::optional<AsrModels::Vocabulary> AsrModels::decodeVocabulary(std::string_view text) {
    try {
        return vocabularyFrom(nlohmann::json::parse(text));
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(version.repo());
}

bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision precision) {
    // The load's own test of each file: a model folder that an interrupted download left is not there.
    ModelCache::NameSet names = getRequiredModels(version, precision);
    // The vocabulary file is checked together with the models; a true result needs every name to
    // be complete in the repository folder.
    names.insert(getModelFileNames(version, precision).vocabulary);
    return ModelCache::incompleteFiles(repoPath(folder, version), names).empty();
}

bool AsrModels::modelsExist(const fs::path& folder) {
    // Guesses the version from the lowercased path. tdtCtc110m is checked first, then the five hub
    // repositories in order, then tdtJa. The first match wins, and a path with no marker is
    // treated as v3 with int8.
    const std::string path = StringUtils::lowercased(folder.string());
    const auto marker = [](const Repo& repo) {
        std::string name = StringUtils::lowercased(repo.name());
        // Every occurrence of "-coreml" (seven characters) is removed, so the marker matches paths
        // written without that suffix.
        for (auto at = name.find("-coreml"); at != std::string::npos; at = name.find("-coreml"))
            name.erase(at, 7);
        return name;
    };
    std::optional<AsrModelVersion> version;
    if (path.find("parakeet-tdt-ctc-110m") != std::string::npos) version = AsrModelVersion::tdtCtc110m;
    for (const AsrModelVersion candidate : {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::redux,
                                            AsrModelVersion::ultra, AsrModelVersion::corvane2}) {
        if (!version && path.find(marker(candidate.repo())) != std::string::npos) version = candidate;
    }
    if (!version && path.find("parakeet-ja") != std::string::npos) version = AsrModelVersion::tdtJa;
    return modelsExist(folder, version.value_or(AsrModelVersion::v3), ParakeetEncoderPrecision::int8);
}

bool AsrModels::modelsUsable(const fs::path& folder, AsrModelVersion version,
                             ParakeetEncoderPrecision precision) noexcept {
    // This function is noexcept, so any exception from file access, parsing or the hub gives
    // false.
    try {
        if (!modelsExist(folder, version, precision)) return false;
        std::ifstream file(repoPath(folder, version) / getModelFileNames(version, precision).vocabulary,
                           std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        // A failed open leaves the stream false, so a vocabulary that cannot be opened gives false
        // instead of parsing empty text.
        if (!file || file.bad()) return false;
        const auto vocabulary = decodeVocabulary(text.str());
        return vocabulary && !missingTokenBeforeBlank(*vocabulary, version) &&
               ModelHub::filesWouldLoad(repoPath(folder, version), getRequiredModels(version, precision));
    } catch (...) {
        return false;
    }
}

std::optional<std::int64_t> AsrModels::missingTokenBeforeBlank(const Vocabulary& vocabulary,
                                                               AsrModelVersion version) {
    // Returns the lowest missing id from 0 up to blankId minus 1. For v2 with id 5 absent, the
    // result is 5. Ids at or above the blank and negative ids are not checked.
    for (std::int64_t id = 0; id < version.blankId(); ++id) {
        if (!vocabulary.contains(id)) return id;
    }
    return std::nullopt;
}

AsrModels::Vocabulary AsrModels::loadVocabulary(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                                const fs::path& repoFolder,
                                                const DownloadProgressHandler& progressHandler,
                                                const std::stop_token& stop) {
    // Flow: absence is reported directly. Otherwise the loader runs inside loadWithRecovery, and a
    // parse failure or id gap becomes a folder-level FileError so that the hub may replace the set
    // and retry. The original error is kept in damage so that the catch clauses below can report
    // it in place of the hub's wrapper.
    const std::string name = getModelFileNames(version, precision).vocabulary;
    const fs::path path = repoFolder / name;
    // A vocabulary that is not there is reported as such; only one that is there and wrong is damage.
    if (!pathExists(path)) return parseVocabulary(path);
    // The vocabulary with the models it belongs to: a fresh copy of the vocabulary alone, beside models
    // that came from elsewhere, would give them another model's pieces and a transcript of nonsense.
    ModelHub::NameSet set = getRequiredModels(version, precision);
    // The vocabulary is added to the set so that a repair replaces it together with the models.
    set.insert(name);
    // This holds the most recent load failure. It stays null if the loader never failed or failed
    // only with modelNotFound.
    std::exception_ptr damage;
    const auto load = [&]() -> Vocabulary {
        try {
            Vocabulary vocabulary = parseVocabulary(path);
            // An id below the blank that the vocabulary lacks would reach the transcript as nothing at all.
            if (const auto missing = missingTokenBeforeBlank(vocabulary, version)) {
                logger().error("Vocabulary at " + path.string() + " lacks token id " +
                               std::to_string(*missing) + " of the " + std::to_string(version.blankId()) +
                               " below the blank ID");
                throw AsrModelsError::loadingFailed(std::string(kVocabularyGap));
            }
            return vocabulary;
        } catch (const AsrModelsError& error) {
            // modelNotFound passes straight through and is never recorded as damage.
            if (error.kind() == AsrModelsError::Kind::modelNotFound) throw;
            damage = std::current_exception();
            // Told as damage of the repository folder, not of the one file, so that the hub's recovery
            // takes the whole set as suspect: the hub's report names its files.
            throw FileError(FileError::Code::fileReadCorruptFile, repoFolder, error.text());
        }
    };
    try {
        // The hub works from the parent of the repository folder, the same root that load uses.
        return ModelHub::loadWithRecovery(version.repo(), repoFolder.parent_path(), set,
                                          hubVariant(version, precision), DownloadConfig::defaults(),
                                          progressHandler, load, stop);
    } catch (const FileError& error) {
        // Only the FileError this loader raised, for this repository folder, is swapped back to
        // the original vocabulary error. FileErrors about other paths pass unchanged.
        if (damage && error.filePath() == repoFolder) std::rethrow_exception(damage);
        throw;
    } catch (const DownloadError& error) {
        // The hub's own report of a damaged file that it may not, or could not, replace: told as it is
        // for every model, so that callers offer the same way out.
        if (damage) throwNamingVocabulary(error, name);
        throw;
    } catch (...) {
        // The file could not be replaced (or might not be): the damage is the news, why it stays the detail.
        const std::exception_ptr failure = std::current_exception();
        // Cancellation passes unchanged even after damage was recorded, as does any failure when
        // nothing was damaged.
        if (!damage || RetryPolicy::isCancellation(failure)) throw;
        try {
            std::rethrow_exception(damage);
        } catch (const AsrModelsError& error) {
            // The result reads as the original error text followed by, in parentheses, the file
            // name and why its replacement failed.
            throw AsrModelsError::loadingFailed(error.text() + " (" + name +
                                                " could not be replaced: " + describeError(failure) + ")");
        }
    }
}

// The return value is the folder given, not the repository folder; load derives the repository
// folder from it again.
fs::path AsrModels::download(const std::optional<fs::path>& folder, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision precision,
                             const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    checkPlatformSupport(version);
    const fs::path target =
        folder ? *folder : MLModelConfigurationUtils::defaultModelsDirectory(version.repo());
    logger().info("Downloading ASR models to: " + target.string());
    if (force) {
        // Only the version's own repository folder is read back; the folder given may hold others.
        const fs::path repoFolder = repoPath(target, version);
        // Only the version's repository folder is deleted, and only if it exists.
        if (pathExists(repoFolder)) fs::remove_all(repoFolder);
    } else if (modelsExist(target, version, precision)) {
        // Present is not enough for the vocabulary: a damaged one is repaired (where the hub may) or
        // reported.
        loadVocabulary(version, precision, repoPath(target, version), progressHandler, stop);
        logger().info("ASR models already present at: " + target.string());
        return target;
    }

    const FileNames names = getModelFileNames(version, precision);
    const ComputeUnits base = ComputeUnits::cpuAndNeuralEngine;
    std::vector<std::pair<std::string, ComputeUnits>> specs;
    if (version.hasFusedEncoder()) {
        specs = {{std::string(ModelNames::ASR::preprocessorFile), base},
                 {names.decoder, base},
                 {names.joint, base}};
    } else {
        // In the split front end the preprocessor runs on the CPU only; a fused front end uses the
        // base units for every model, matching load's defaults.
        specs = {{std::string(ModelNames::ASR::preprocessorFile), ComputeUnits::cpuOnly},
                 {names.encoder, base},
                 {names.decoder, base},
                 {names.joint, base}};
    }
    const fs::path root = repoPath(target, version).parent_path();
    const auto variant = hubVariant(version, precision);
    for (const auto& [name, units] : specs)
        hubLoad(version.repo(), name, root, units, variant, progressHandler, stop);

    ensureVocabularyDownloaded(version, precision, target, stop);
    logger().info("Successfully downloaded ASR models");
    return target;
}

void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                           const fs::path& targetDir, std::stop_token stop) {
    const std::string name = getModelFileNames(version, precision).vocabulary;
    const fs::path destination = repoPath(targetDir, version) / name;
    // A vocabulary that is already present is still validated, and repaired if possible, without a
    // progress handler.
    if (pathExists(destination)) {
        loadVocabulary(version, precision, destination.parent_path(), {}, stop);
        return;
    }
    logger().info("Vocabulary " + name + " missing after model download; fetching directly");
    // The hub's vocabulary belongs to the hub's models: models in the folder that came from elsewhere are
    // replaced by the hub's copies first (those that match it are left alone), and the vocabulary with them
    // where the listing holds it.
    ModelHub::NameSet set = getRequiredModels(version, precision);
    set.insert(name);
    try {
        // The root passed is the parent of the repository folder, the same root that
        // loadVocabulary uses.
        ModelHub::repairDamaged(version.repo(), destination.parent_path().parent_path(), set,
                                "Vocabulary " + name + " missing beside its models",
                                DownloadConfig::defaults(), stop);
    } catch (const DownloadError& error) {
        throwNamingVocabulary(error, name);
    }
    // After a repair the vocabulary may now be present; it is validated like any other.
    if (pathExists(destination)) {
        loadVocabulary(version, precision, destination.parent_path(), {}, stop);
        return;
    }
    const std::string url = ModelRegistry::baseURL() + "/" +
                            ModelRegistry::mapRepoPath(version.repo().remotePath()) + "/resolve/main/" + name;
    // The URL is checked before any network request is made.
    if (!platform::net::Url::parse(url)) throw ModelRegistry::Error::invalidURL(url);
    const std::string body = ModelHub::fetchFile(url, name, 4, 1.0, stop);
    // A body that is not a vocabulary (an error page, a truncated file) would break every later load.
    const auto fetched = decodeVocabulary(body);
    // An empty vocabulary or one with a gap below the blank is refused, and nothing is written to
    // disk.
    if (!fetched || fetched->empty() || missingTokenBeforeBlank(*fetched, version)) {
        logger().error("Fetched vocabulary " + name + " is not a vocabulary; nothing written");
        throw AsrModelsError::downloadFailed("Vocabulary file has unexpected format");
    }
    fs::create_directories(destination.parent_path());
    // The file is written atomically, so a partial file never appears at the destination for later
    // loads to read.
    AtomicFile::write(destination, body);
    // The size is shown in whole kilobytes by integer division, so 1500 bytes shows as 1 KB.
    logger().info("Downloaded vocabulary " + name + " (" + std::to_string(body.size() / 1024) + " KB)");
}

// Load order: the front end, then the decoder, then the joint, then the optional CTC head for
// tdtCtc110m, then the vocabulary. Each model goes through the hub, which can fetch files that are
// missing.
AsrModels AsrModels::load(const fs::path& folder,
                          const std::optional<platform::ml::ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          std::optional<ComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    checkPlatformSupport(version);
    logger().info("Loading ASR models from: " + folder.string());
    const platform::ml::ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const ComputeUnits base = config.computeUnits;
    const fs::path repoFolder = repoPath(folder, version);
    const fs::path root = repoFolder.parent_path();
    const FileNames names = getModelFileNames(version, precision);
    const auto variant = hubVariant(version, precision);
    const Repo repo = version.repo();
    const auto load = [&](const std::string& name, ComputeUnits units) {
        return hubLoad(repo, name, root, units, variant, progressHandler, stop);
    };

    AsrModels models;
    models.configuration = config;
    models.version = version;
    const std::string preprocessorName(ModelNames::ASR::preprocessorFile);
    std::vector<std::pair<std::string, ComputeUnits>> frontEnd;
    if (version.hasFusedEncoder()) {
        frontEnd = {{preprocessorName, base}};
    } else {
        // The preprocessor is pinned to the CPU, while the encoder takes its own compute units
        // when given and the base units otherwise.
        frontEnd = {{preprocessorName, ComputeUnits::cpuOnly},
                    {names.encoder, encoderComputeUnits.value_or(base)}};
    }
    for (const auto& [name, units] : frontEnd) {
        auto model = load(name, units);
        // A missing model is skipped here, and its absence is checked after the loop.
        if (!model) continue;
        (name == preprocessorName ? models.preprocessor : models.encoder) = std::move(model);
        logger().info("Loaded " + name +
                      " with compute units: " + std::string(platform::ml::computeUnitsName(units)));
    }
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (models.usesSplitFrontend() && !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }

    models.decoder = load(names.decoder, base);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    models.joint = load(names.joint, base);
    if (!models.joint) {
        std::string message = "Failed to load joint model " + names.joint;
        if (version.isV3Family())
            message += " (required for v3; delete the models directory to force a fresh download)";
        throw AsrModelsError::loadingFailed(message);
    }
    logger().info("Loaded " + names.joint);

    // The CTC head is optional. A local file is tried first, then a separate hub repository, and
    // either failure is only logged, which leaves ctcHead null.
    if (version == AsrModelVersion::tdtCtc110m) {
        const std::string ctcName(ModelNames::ASR::ctcHeadFile);
        const fs::path local = repoFolder / ctcName;
        if (pathExists(local)) {
            try {
                // Only the compute units are set here; the other settings of this configuration
                // keep their defaults.
                platform::ml::ModelConfiguration ctcConfiguration;
                ctcConfiguration.computeUnits = base;
                models.ctcHead = platform::ml::Model::load(local, ctcConfiguration);
                logger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                logger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        if (!models.ctcHead) {
            try {
                models.ctcHead =
                    hubLoad(Repo::parakeetCtc110m, ctcName, root, base, std::nullopt, progressHandler, stop);
                if (models.ctcHead) logger().info("[Beta] Loaded CTC head model from the model hub");
            } catch (const std::exception& error) {
                logger().warning(std::string("CTC head model not available: ") + error.what());
            }
        }
    }

    // The vocabulary comes last, so its recovery can replace files only after every model has
    // loaded.
    models.vocabulary = loadVocabulary(version, precision, repoFolder, progressHandler, stop);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& folder,
                                     const std::optional<platform::ml::ModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     std::optional<ComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // force is false, so models already present are kept and only their vocabulary is checked.
    const fs::path downloaded = download(folder, false, version, precision, progressHandler, stop);
    return load(downloaded, configuration, version, precision, encoderComputeUnits, progressHandler, stop);
}

AsrModels AsrModels::loadFromCache(const std::optional<platform::ml::ModelConfiguration>& configuration,
                                   AsrModelVersion version, std::optional<ComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // The precision is always int8, in the version's default cache directory.
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler, stop);
}

AsrModels AsrModels::loadWithAutoRecovery(
    const std::optional<fs::path>& folder,
    const std::optional<platform::ml::ModelConfiguration>& configuration,
    std::optional<ComputeUnits> encoderComputeUnits, const DownloadProgressHandler& progressHandler,
    std::stop_token stop) {
    const fs::path from =
        folder ? *folder : MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3);
    // Always loads v3 with int8, from the v3 repository's default directory unless a folder is
    // given.
    return load(from, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits,
                progressHandler, stop);
}

// Reads files directly from the folder given, not from its repository sibling, with no hub and no
// download. A missing file raises modelNotFound.
AsrModels AsrModels::loadLocal(const fs::path& folder, AsrModelVersion version,
                               const std::optional<platform::ml::ModelConfiguration>& configuration,
                               ParakeetEncoderPrecision precision,
                               std::optional<ComputeUnits> encoderComputeUnits) {
    checkPlatformSupport(version);
    const platform::ml::ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const ComputeUnits base = config.computeUnits;
    const FileNames names = getModelFileNames(version, precision);

    AsrModels models;
    models.configuration = config;
    models.version = version;
    // The vocabulary is parsed and checked for gaps before any model is loaded, so a bad
    // vocabulary fails fast.
    models.vocabulary = parseVocabulary(folder / names.vocabulary);
    if (missingTokenBeforeBlank(models.vocabulary, version)) {
        throw AsrModelsError::loadingFailed(std::string(kVocabularyGap));
    }
    const auto component = [&](const std::string& name, ComputeUnits units) {
        const fs::path path = folder / name;
        if (!pathExists(path)) throw AsrModelsError::modelNotFound(name, path);
        platform::ml::ModelConfiguration own;
        own.computeUnits = units;
        // Each component keeps its own compute units but carries over the low-precision setting
        // from the configuration.
        own.allowLowPrecisionAccumulationOnGPU = config.allowLowPrecisionAccumulationOnGPU;
        return platform::ml::Model::load(path, own);
    };
    if (models.usesSplitFrontend())
        models.encoder = component(names.encoder, encoderComputeUnits.value_or(base));
    const std::string ctcName(ModelNames::ASR::ctcHeadFile);
    // The CTC head is loaded whenever its file is present, for any version.
    if (pathExists(folder / ctcName)) models.ctcHead = component(ctcName, base);
    models.preprocessor = component(std::string(ModelNames::ASR::preprocessorFile),
                                    version.hasFusedEncoder() ? base : ComputeUnits::cpuOnly);
    models.decoder = component(names.decoder, base);
    models.joint = component(names.joint, base);
    return models;
}

// Checks the default cache directory: the files must exist, and then each model is loaded on the
// CPU in the order listed. The first failure is logged and gives false. Vocabulary contents are
// not parsed here.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version, precision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path repoFolder = repoPath(folder, version);
    const FileNames names = getModelFileNames(version, precision);
    // (label, file) in the order they are tried.
    std::vector<std::pair<std::string, std::string>> components{
        {"Preprocessor", std::string(ModelNames::ASR::preprocessorFile)}};
    if (!version.hasFusedEncoder()) components.emplace_back("Encoder", names.encoder);
    components.emplace_back("Decoder", names.decoder);
    components.emplace_back("Joint", names.joint);
    for (const auto& [label, file] : components) {
        try {
            platform::ml::ModelConfiguration configuration;
            configuration.computeUnits = ComputeUnits::cpuOnly;
            // The loaded model is discarded; only whether the load succeeds matters.
            platform::ml::Model::load(repoFolder / file, configuration);
        } catch (...) {
            logger().error("Model validation failed: " + label + " - " +
                           describeError(std::current_exception()));
            return false;
        }
    }
    return true;
}

}  // namespace vocalith
