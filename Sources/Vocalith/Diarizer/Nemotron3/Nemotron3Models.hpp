#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The loaded Nemotron 3 diarization model with its weight assets. Finding the files: in a local folder,
// or in the model cache, where a cache written for another weights release is discarded first.
class Nemotron3Models {
public:
    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::ml::Model> model,
                    std::vector<float> silenceEmbedding, std::optional<std::vector<float>> preEncodeProjection,
                    double compilationDuration);

    // The model named by the configuration inside `directory`, with the assets beside it.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                platform::ml::ComputeUnits computeUnits);
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& modelURL,
                                const std::filesystem::path& assetsDirectory, platform::ml::ComputeUnits computeUnits);

    // Works in <cacheDirectory>/nemotron-3-diarization (the library's models folder when none): fetches what
    // is missing of the model and its assets, marks the weights release, then loads.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                               platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                                               const DownloadProgressHandler& progressHandler = {},
                                               std::stop_token stop = {});

    // Deletes the repository folder unless its marker names the current weights release.
    static void discardStaleCache(const std::filesystem::path& repoFolder);

    const std::shared_ptr<platform::ml::Model>& model() const noexcept { return model_; }
    const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const noexcept { return preEncodeProjection_; }
    double compilationDuration() const noexcept { return compilationDuration_; }

private:
    std::shared_ptr<platform::ml::Model> model_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
};

}  // namespace vocalith
