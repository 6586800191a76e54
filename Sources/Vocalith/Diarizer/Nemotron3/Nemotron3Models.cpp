#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

constexpr std::uintmax_t projectionBytes = 1024 * 512 * sizeof(float);
// A marker is one short line; anything much longer is not one the loader wrote.
constexpr std::streamsize maxMarkerBytes = 4096;

const AppLogger& logger() {
    static const AppLogger instance("Nemotron3Models");
    return instance;
}

bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::optional<std::string> readMarker(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text(static_cast<std::size_t>(maxMarkerBytes) + 1, '\0');
    file.read(text.data(), maxMarkerBytes + 1);
    if (file.bad() || file.gcount() > maxMarkerBytes) return std::nullopt;
    text.resize(static_cast<std::size_t>(file.gcount()));
    return StringUtils::trimmed(text);
}

std::optional<std::uintmax_t> fileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

// Raw little-endian floats; callers check the size first so a bad file is never read whole.
std::optional<std::vector<float>> readFloatsOfSize(const fs::path& path, std::uintmax_t bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::vector<float> values(static_cast<std::size_t>(bytes / sizeof(float)));
    file.read(reinterpret_cast<char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (static_cast<std::uintmax_t>(file.gcount()) != values.size() * sizeof(float)) return std::nullopt;
    return values;
}

// The cache's test of a compiled model, the one its load and every presence check use.
bool compiledModelComplete(const fs::path& folder) {
    return !ModelCache::compiledModelFault(folder, folder.filename().string());
}

// The weight assets a configuration needs, with the size each must have: one of another size could
// never load.
std::vector<std::pair<std::string, std::uintmax_t>> requiredAssets(const Nemotron3Config& config) {
    std::vector<std::pair<std::string, std::uintmax_t>> required{
        {std::string(ModelNames::Nemotron3::silenceEmbeddingFile),
         static_cast<std::uintmax_t>(config.preEncoderDims) * sizeof(float)}};
    if (config.splitGraph)
        required.emplace_back(ModelNames::Nemotron3::preEncodeProjectionFile, projectionBytes);
    return required;
}

// A file that can never load is removed so the download fetches it rather than keeping it.
void removeUnusable(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) logger().debug("Could not remove " + path.string() + ": " + error.message());
}

}  // namespace

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      platform::ml::ComputeUnits computeUnits) {
    return load(config, directory / config.modelFileName, directory, computeUnits);
}

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& modelURL,
                                      const fs::path& assetsDirectory,
                                      platform::ml::ComputeUnits computeUnits) {
    const auto start = std::chrono::steady_clock::now();
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;

    std::shared_ptr<platform::ml::Model> model;
    if (pathExists(modelURL)) {
        model = platform::ml::Model::load(modelURL, configuration);
    } else {
        fs::path package = modelURL;
        package.replace_extension("mlpackage");
        if (!pathExists(package)) {
            throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName +
                                                  " nor its .mlpackage found at " +
                                                  modelURL.parent_path().string());
        }
        // The compiled copy goes where the compiled model is looked for first, so the next load finds it.
        model =
            platform::ml::Model::load(platform::ml::Model::compileModel(package, modelURL), configuration);
    }

    const fs::path silencePath = assetsDirectory / std::string(ModelNames::Nemotron3::silenceEmbeddingFile);
    const auto silenceBytes = fileSize(silencePath);
    if (!silenceBytes) {
        throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + assetsDirectory.string());
    }
    const std::uintmax_t silenceCount = *silenceBytes / sizeof(float);
    if (silenceCount != static_cast<std::uintmax_t>(config.preEncoderDims)) {
        throw Nemotron3Error::modelLoadFailed("learnable_sil_emb.bin has " + std::to_string(silenceCount) +
                                              " floats, expected " + std::to_string(config.preEncoderDims));
    }
    auto silence = readFloatsOfSize(silencePath, silenceCount * sizeof(float));
    if (!silence)
        throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + assetsDirectory.string());

    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        const fs::path projectionPath =
            assetsDirectory / std::string(ModelNames::Nemotron3::preEncodeProjectionFile);
        if (fileSize(projectionPath) == projectionBytes)
            projection = readFloatsOfSize(projectionPath, projectionBytes);
        if (!projection) {
            throw Nemotron3Error::modelLoadFailed(
                "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " +
                assetsDirectory.string());
        }
    }

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", elapsed);
    logger().info("Loaded Nemotron 3 diarization model in " + std::string(seconds) + "s");
    return Nemotron3Models(config, std::move(model), std::move(*silence), std::move(projection), elapsed);
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     platform::ml::ComputeUnits computeUnits,
                                                     const DownloadProgressHandler& progressHandler,
                                                     std::stop_token stop) {
    const fs::path modelsFolder =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const Repo repo = Repo::nemotron3Diarization;
    const fs::path repoFolder = modelsFolder / repo.folderName();
    const std::string variantPath = config.hubSubdirectory() + "/" + config.modelFileName;
    const fs::path modelURL = repoFolder / variantPath;

    // Offline nothing can replace what is there, so a stale-looking folder is kept and tried as it is.
    const bool offline = ModelHub::offlineMode();
    if (offline) {
        logger().debug("Offline: keeping the cached Nemotron 3 models as they are");
    } else {
        discardStaleCache(repoFolder);
    }

    if (!compiledModelComplete(modelURL)) {
        ModelCache::dropUnfinishedModelFiles(modelURL);
        logger().info("Downloading " + variantPath + " from " + repo.remotePath() + "...");
        ModelHub::downloadSubdirectory(repo, variantPath, repoFolder, DownloadConfig::defaults(),
                                       progressHandler, {}, std::nullopt, stop);
    }

    // An asset of the wrong size is as good as missing: it could never load.
    std::set<std::string> missing;
    for (const auto& [name, bytes] : requiredAssets(config)) {
        const auto size = fileSize(repoFolder / name);
        if (size == bytes) continue;
        if (size) removeUnusable(repoFolder / name);
        missing.insert(name);
    }
    if (!missing.empty()) {
        ModelHub::downloadSubdirectory(
            repo, "", repoFolder, DownloadConfig::defaults(), {},
            [&](const std::string& path) {
                const auto slash = path.rfind('/');
                return missing.count(slash == std::string::npos ? path : path.substr(slash + 1)) == 0;
            },
            std::nullopt, stop);
    }

    // A model that is there whole but damaged is mended like every cached model: replaced by the hub's
    // copy, or offline reported as damaged and left as it is. A failure its files do not explain stands.
    std::optional<Nemotron3Models> loaded;
    try {
        loaded.emplace(load(config, modelURL, repoFolder, computeUnits));
    } catch (...) {
        ModelHub::recoverFromLoadFailure(repo, modelsFolder, {variantPath}, std::current_exception(),
                                         DownloadConfig::defaults(), stop);
        loaded.emplace(load(config, modelURL, repoFolder, computeUnits));
    }
    // The marker vouches for the folder, so it is written only once the models have loaded from it, and
    // never offline, where an unmarked folder was kept rather than fetched afresh.
    Nemotron3Models models = std::move(*loaded);
    if (offline) return models;
    try {
        AtomicFile::write(repoFolder / std::string(ModelNames::Nemotron3::weightsVersionFile),
                          std::string(ModelNames::Nemotron3::weightsVersion) + "\n");
    } catch (const std::exception& error) {
        // Without the marker the next load fetches the files again; this one can still go on.
        logger().debug(std::string("Could not write the weights marker: ") + error.what());
    }
    return models;
}

bool Nemotron3Models::modelsExist(const Nemotron3Config& config, const fs::path& repoFolder) {
    if (!compiledModelComplete(repoFolder / config.hubSubdirectory() / config.modelFileName)) return false;
    for (const auto& [name, bytes] : requiredAssets(config)) {
        if (fileSize(repoFolder / name) != bytes) return false;
    }
    return readMarker(repoFolder / std::string(ModelNames::Nemotron3::weightsVersionFile)) ==
           std::string(ModelNames::Nemotron3::weightsVersion);
}

bool Nemotron3Models::modelsUsable(const Nemotron3Config& config, const fs::path& repoFolder) noexcept {
    try {
        if (!modelsExist(config, repoFolder)) return false;
        platform::ml::Model::checkBundle(repoFolder / config.hubSubdirectory() / config.modelFileName);
        return true;
    } catch (...) {
        return false;
    }
}

void Nemotron3Models::discardStaleCache(const fs::path& repoFolder) {
    std::error_code error;
    if (!fs::exists(repoFolder, error)) return;
    const auto tag = readMarker(repoFolder / std::string(ModelNames::Nemotron3::weightsVersionFile));
    const std::string current(ModelNames::Nemotron3::weightsVersion);
    if (tag == current) return;
    logger().info("Cached Nemotron 3 models are from " + (tag ? *tag : std::string("an earlier release")) +
                  "; replacing with " + current + ".");
    fs::remove_all(repoFolder);
}

}  // namespace vocalith
