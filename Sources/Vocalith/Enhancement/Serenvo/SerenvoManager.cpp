/*
 * Builds the enhancer from one of three model sources and cleans whole signals through a new
 * SerenvoStream per call. The downloading constructor goes through ModelHub and logs the load
 * time. The directory constructor loads a single file and wraps any failure. The third adopts the
 * model as given; a null model only surfaces when makeStream throws notInitialized. Every process
 * overload ends in the span version, which enhances and then flushes.
 */
#include "Vocalith/Enhancement/Serenvo/SerenvoManager.hpp"

#include <chrono>
#include <cstdio>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {

namespace ml = platform::ml;

SerenvoManager::SerenvoManager(const SerenvoConfig& config, const DownloadProgressHandler& progressHandler)
    : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    const std::string file = ModelNames::Serenvo::modelFile(config_.variant, config_.chunk);
    const auto models = ModelHub::loadModels(Repo::serenvo, {file}, defaultBaseDirectory() / "Models",
                                             config_.computeUnits,
                                             ModelNames::Serenvo::variantKey(config_.variant, config_.chunk),
                                             DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(file);
    // A result without the file, or with an empty entry for it, counts as a load failure even
    // though loading returned normally.
    if (found == models.end() || !found->second) throw SerenvoError::modelLoadingFailed(file + " missing after download");
    model_ = found->second;
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logger_.info("Serenvo " + config_.variant.rawValue() + "/" + config_.chunk.rawValue() + " loaded in " + elapsed + "s");
}

SerenvoManager::SerenvoManager(const SerenvoConfig& config, const std::filesystem::path& modelDirectory)
    : config_(config) {
    const std::filesystem::path path = modelDirectory / ModelNames::Serenvo::modelFile(config_.variant, config_.chunk);
    try {
        ml::ModelConfiguration configuration;
        configuration.computeUnits = config_.computeUnits;
        model_ = ml::Model::load(path, configuration);
    } catch (const std::exception& error) {
        // Any exception from loading becomes modelLoadingFailed, with the path prefixed to its
        // message.
        throw SerenvoError::modelLoadingFailed(path.string() + ": " + error.what());
    }
}

SerenvoManager::SerenvoManager(const SerenvoConfig& config, std::shared_ptr<ml::Model> model)
    : config_(config), model_(std::move(model)) {}

std::filesystem::path SerenvoManager::defaultBaseDirectory() {
    return MLModelConfigurationUtils::applicationSupportDirectory() / "Vocalith";
}

std::unique_ptr<SerenvoStream> SerenvoManager::makeStream() const {
    if (!model_) throw SerenvoError::notInitialized();
    return std::make_unique<SerenvoStream>(model_, config_.chunk.samplesPerCall());
}

std::vector<float> SerenvoManager::process(std::span<const float> mic, std::span<const float> reference,
                                           std::stop_token stop) const {
    const auto stream = makeStream();
    // enhance holds back the output delay and any partial block. flush pads and drains them, then
    // trims to what is still owed, so together they return exactly mic.size() samples.
    std::vector<float> output = stream->enhance(mic, reference, stop);
    const std::vector<float> tail = stream->flush(stop);
    output.insert(output.end(), tail.begin(), tail.end());
    return output;
}

std::vector<float> SerenvoManager::process(std::span<const float> mic, std::stop_token stop) const {
    // A zero reference of equal length passes the stream's length check.
    const std::vector<float> silence(mic.size(), 0.0f);
    return process(mic, silence, stop);
}

std::vector<float> SerenvoManager::process(const std::filesystem::path& micURL,
                                           const std::optional<std::filesystem::path>& referenceURL,
                                           std::stop_token stop) const {
    const std::vector<float> mic = audioConverter_.resampleAudioFile(micURL);
    std::vector<float> reference;
    if (referenceURL) reference = audioConverter_.resampleAudioFile(*referenceURL);
    // Cuts a longer reference, and zero-pads a shorter or missing one, to the microphone's length.
    reference.resize(mic.size(), 0.0f);
    return process(mic, reference, stop);
}

}  // namespace vocalith
