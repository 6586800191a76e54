/*
 * Finds, fetches and loads the diarizer's segmentation and embedding models. Both optional-path
 * entry points and downloadIfNeeded forward to download. download asks the model hub for the two
 * files by name, gives it the parent of the target folder, and throws unless both models come back
 * non-null. The two-path load opens models that are already compiled and uses the whole
 * configuration. Every entry point also records the seconds it spent, measured on a steady clock.
 */
#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

namespace ml = platform::ml;

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe, so no logger exists until the first log call.
const AppLogger& logger() {
    static const AppLogger instance("DiarizerModels");
    return instance;
}

// A steady clock cannot jump when the wall clock is changed, so the result is plain elapsed
// seconds as a fraction, for example 1.25.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const std::unordered_set<std::string>& DiarizerModels::requiredModelNames() {
    return ModelNames::Diarizer::requiredModels();
}

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only the variable's presence is tested, not its value.
    configuration.computeUnits = std::getenv("CI") ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
    return configuration;
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<ml::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    logger().info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    const fs::path folder = to ? *to : defaultModelsDirectory();
    // Only the compute units are kept; the low-precision flag and every other field of a given
    // configuration have no effect on this path.
    const ml::ComputeUnits units = (configuration ? *configuration : defaultConfiguration()).computeUnits;
    const std::vector<std::string> names{std::string(ModelNames::Diarizer::segmentationFile),
                                         std::string(ModelNames::Diarizer::embeddingFile)};
    // The hub receives the folder's parent, so `to` is expected to be the repository folder
    // itself. The stop token lets a caller cancel a long fetch.
    auto loaded = ModelHub::loadModels(Repo::diarizer, names, folder.parent_path(), units, std::nullopt,
                                       DownloadConfig::defaults(), progressHandler, stop);
    DiarizerModels models;
    // Each requested name is paired with the member it fills, so the order of `names` must match
    // this list. A missing entry or a null model throws before anything is returned, so a
    // half-filled pair never escapes.
    for (const auto& [name, target] : {std::pair{names[0], &models.segmentationModel}, std::pair{names[1], &models.embeddingModel}}) {
        const auto found = loaded.find(name);
        if (found == loaded.end() || !found->second) throw DiarizerError::modelDownloadFailed();
        *target = found->second;
    }
    // The time is measured from before the hub call, so it covers checking, fetching and loading
    // together.
    models.compilationDuration = secondsSince(start);
    return models;
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<ml::ModelConfiguration>& configuration,
                                    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Behaves exactly like download; the name differs, nothing else.
    return download(from, configuration, progressHandler, stop);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<ml::ModelConfiguration>& configuration,
                                                const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Also identical to download, because the hub already skips files that are present.
    return download(to, configuration, progressHandler, stop);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<ml::ModelConfiguration>& configuration) {
    logger().info("Loading predownloaded models");
    const ml::ModelConfiguration used = configuration ? *configuration : defaultConfiguration();
    const auto start = std::chrono::steady_clock::now();
    DiarizerModels models;
    // Unlike download, this path does not check the results for null. DiarizerManager::isAvailable
    // treats a record with a missing model as unavailable.
    models.segmentationModel = ml::Model::load(localSegmentationModel, used);
    models.embeddingModel = ml::Model::load(localEmbeddingModel, used);
    models.compilationDuration = secondsSince(start);
    return models;
}

}  // namespace vocalith
