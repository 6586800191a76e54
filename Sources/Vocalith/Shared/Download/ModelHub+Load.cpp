#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "Platform/ML/Model.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/FileError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

// ["a", "b"]
std::string bracketedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

// Only errors that put the fault in the cached files justify deleting them: a missing backend, a failed
// read or a caller's mistake would come back after a fresh download. A program that runs out of memory
// while it loads is taken for damaged: the archive check holds what a sound one allocates to its own size
// and a small allowance, and a repair replaces only files that differ from the hub's.
bool provesFilesBad(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::ml::ModelError& e) {
        return e.kind() == platform::ml::ModelError::Kind::invalidBundle ||
               e.kind() == platform::ml::ModelError::Kind::invalidOutput ||
               e.kind() == platform::ml::ModelError::Kind::outOfMemory;
    } catch (const FileError& e) {
        return e.fileCode() == FileError::Code::fileNoSuchFile ||
               e.fileCode() == FileError::Code::fileReadCorruptFile;
    } catch (...) {
        return false;
    }
}

// The file inside the repository folder that a load error names, if any: a loader may read files its
// caller did not list, and only the error says which one was bad.
std::optional<fs::path> fileNamedBy(const std::exception_ptr& error, const fs::path& repoFolder) {
    try {
        std::rethrow_exception(error);
    } catch (const FileError& e) {
        const fs::path named = e.filePath().lexically_normal();
        const fs::path relative = named.lexically_relative(repoFolder.lexically_normal());
        if (!named.is_absolute() || relative.empty() || relative == "." || *relative.begin() == "..") {
            return std::nullopt;
        }
        return named;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<std::string> ModelHub::namesWanting(const Repo& repo, const fs::path& repoFolder,
                                                const NameSet& names) {
    const std::string expected = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    if (!ModelCache::holdsRevision(repoFolder, expected)) {
        std::vector<std::string> all(names.begin(), names.end());
        std::sort(all.begin(), all.end());
        return all;
    }
    // A model folder that exists but would not load (an interrupted download, an empty copy) is wanting
    // for both operations, so that the cache check, the load and a presence check agree.
    return ModelCache::incompleteFiles(repoFolder, names);
}

void ModelHub::prepareForLoad(const Repo& repo, const fs::path& directory, const NameSet& namesToCheck,
                              const std::optional<std::string>& variant, const DownloadConfig& config,
                              const DownloadProgressHandler& progressHandler, const std::stop_token& stop,
                              Flavour flavour) {
    const fs::path repoFolder = directory / repo.folderName();
    sweepStaleRepairs(repoFolder);
    const NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    NameSet additional;
    for (const auto& name : namesToCheck) {
        if (!required.count(name)) additional.insert(name);
    }
    NameSet names = namesToCheck;
    if (flavour == Flavour::models) names.insert(required.begin(), required.end());

    const auto wanting = namesWanting(repo, repoFolder, names);
    if (wanting.empty()) {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        if (flavour == Flavour::models && progressHandler)
            progressHandler({0.5, DownloadPhase::downloading(0, 0)});
        return;
    }
    if (offlineMode()) {
        logger().error(std::string(flavour == Flavour::models
                                       ? "Offline mode: required models missing at "
                                       : "Offline mode: required models missing or incomplete at ") +
                       repoFolder.string() + ": " + bracketedList(wanting));
        throw DownloadError::modelMissing(repo.folderName(), wanting);
    }
    if (flavour == Flavour::models) {
        logger().info("Models not found in cache at " + repoFolder.string());
    } else {
        logger().info("Models missing or incomplete in cache at " + repoFolder.string() + ": " +
                      bracketedList(wanting));
    }
    download(repo, directory, variant, additional, config, progressHandler, std::nullopt, stop);
}

void ModelHub::logHostOnce() {
    SystemInfo::logOnce(logger());
}

bool ModelHub::loadErrorBlamesFiles(const std::exception_ptr& error) {
    return !RetryPolicy::isCancellation(error) && !RetryPolicy::isRetryable(error) && provesFilesBad(error);
}

void ModelHub::recoverFromLoadFailure(const Repo& repo, const fs::path& directory, const NameSet& suspects,
                                      const std::exception_ptr& error, const DownloadConfig& config,
                                      std::stop_token stop) {
    const std::string description = describeError(error);
    if (RetryPolicy::isCancellation(error)) {
        logger().info("Load cancelled; preserving model cache. " + description);
        std::rethrow_exception(error);
    }
    if (RetryPolicy::isRetryable(error)) {
        logger().warning("Load failed with transient network error; preserving model cache for resume. " +
                         description);
        std::rethrow_exception(error);
    }
    if (!provesFilesBad(error)) {
        logger().warning(
            "Load failed for a reason the cached files do not explain; preserving model cache. " +
            description);
        std::rethrow_exception(error);
    }
    logger().warning("First load failed: " + description);
    const fs::path repoFolder = directory / repo.folderName();
    NameSet damaged = suspects;
    if (const auto named = fileNamedBy(error, repoFolder)) {
        // The folder at the top of the named path: a compiled model, or the file itself. Only its files
        // that differ from the hub are fetched, so naming the whole of it costs nothing more.
        damaged = {named->lexically_relative(repoFolder.lexically_normal()).begin()->generic_string()};
    }
    if (!repairDamaged(repo, directory, damaged, description, config, stop).empty()) return;
    logger().warning("The " + repo.folderName() +
                     " files that failed to load are the hub's own copy; fetching them again cannot help");
    logLoadFailureSizeDiagnosis(repo, directory, damaged);
    std::rethrow_exception(error);
}

void ModelHub::afterSecondFailure(const Repo& repo, const fs::path& directory, const NameSet& names,
                                  const std::exception_ptr& error) noexcept {
    if (RetryPolicy::isCancellation(error)) return;
    logLoadFailureSizeDiagnosis(repo, directory, names);
}

bool ModelHub::filesWouldLoad(const fs::path& repoFolder, const NameSet& names) noexcept {
    try {
        if (!ModelCache::incompleteFiles(repoFolder, names).empty()) return false;
        for (const auto& name : names) {
            if (name.ends_with(".mlmodelc")) platform::ml::Model::checkBundle(repoFolder / name);
        }
        return true;
    } catch (...) {
        return false;
    }
}

ModelHub::LoadedModels ModelHub::loadPresentModels(const std::vector<std::string>& modelNames,
                                                   const fs::path& repoFolder,
                                                   platform::ml::ComputeUnits computeUnits,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::string& loading) {
    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    LoadedModels models;
    const double n = static_cast<double>(modelNames.size());
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        const std::string& name = modelNames[i];
        loading = name;
        const fs::path path = repoFolder / name;
        ModelCache::validateCompiledModelLayout(path, name);
        if (progressHandler) {
            progressHandler({0.5 + 0.5 * static_cast<double>(i) / n, DownloadPhase::compiling(name)});
        }
        const auto start = std::chrono::steady_clock::now();
        auto model = platform::ml::Model::load(path, configuration);
        const auto elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        models[name] = std::move(model);
        char milliseconds[32];
        std::snprintf(milliseconds, sizeof milliseconds, "%.2f", elapsed.count());
        logger().info("Compiled model " + name + " in " + milliseconds + " ms :: " + SystemInfo::summary());
    }
    if (progressHandler) progressHandler({1.0, DownloadPhase::compiling("")});
    return models;
}

ModelHub::LoadedModels ModelHub::loadModels(
    const Repo& repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
    const DownloadConfig& config, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    logHostOnce();
    fs::create_directories(directory);
    const fs::path repoFolder = directory / repo.folderName();
    const NameSet names(modelNames.begin(), modelNames.end());
    // A hub or download failure in the preparation leaves a good cache alone; only models that are
    // there and fail to load go to the recovery, each once.
    prepareForLoad(repo, directory, names, variant, config, progressHandler, stop, Flavour::models);
    NameSet repaired;
    for (;;) {
        std::string loading;
        try {
            return loadPresentModels(modelNames, repoFolder, computeUnits, progressHandler, loading);
        } catch (...) {
            const auto error = std::current_exception();
            if (loading.empty() || repaired.count(loading)) {
                NameSet all = ModelNames::getRequiredModelNames(repo, variant);
                all.insert(names.begin(), names.end());
                afterSecondFailure(repo, directory, all, error);
                throw;
            }
            recoverFromLoadFailure(repo, directory, {loading}, error, config, stop);
            repaired.insert(loading);
        }
    }
}

}  // namespace vocalith
