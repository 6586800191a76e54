#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoConfig.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoError.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoStream.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The speech enhancer's entry point: picks the model file of a variant and block size, loads it, and cleans
// whole microphone signals against a reference through a fresh stream per call. Calls may overlap; each runs
// its own stream over the shared model.
class SerenvoManager {
public:
    static constexpr int64_t sampleRate = 16000;
    static constexpr int64_t hopSize = 256;
    static constexpr int64_t outputDelaySamples = 256;

    // Downloads when needed and loads the model of `config` from the default models folder.
    explicit SerenvoManager(const SerenvoConfig& config = SerenvoConfig::defaults(),
                            const DownloadProgressHandler& progressHandler = {});
    // Loads the model file of `config` from a folder of the caller's (no download, no recovery).
    SerenvoManager(const SerenvoConfig& config, const std::filesystem::path& modelDirectory);
    // Adopts a loaded model; cannot fail.
    SerenvoManager(const SerenvoConfig& config, std::shared_ptr<platform::ml::Model> model);

    bool isAvailable() const { return model_ != nullptr; }
    const SerenvoConfig& config() const { return config_; }
    static std::filesystem::path defaultBaseDirectory();

    // The enhanced microphone signal, exactly as long as `mic`.
    std::vector<float> process(std::span<const float> mic, std::span<const float> reference, std::stop_token stop = {}) const;
    // The same against a silent reference.
    std::vector<float> process(std::span<const float> mic, std::stop_token stop = {}) const;
    // The same for audio files; a missing reference is silence, and the reference is fitted to the microphone's length.
    std::vector<float> process(const std::filesystem::path& micURL, const std::optional<std::filesystem::path>& referenceURL,
                               std::stop_token stop = {}) const;
    // A new stream over the loaded model, for callers that feed audio as it arrives.
    std::unique_ptr<SerenvoStream> makeStream() const;

private:
    AppLogger logger_{"SerenvoManager"};
    SerenvoConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<platform::ml::Model> model_;
};

}  // namespace vocalith
