#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The loaded Nemotron 3 diarization model with its weight assets. Finding the files: in a local folder,
// or in the model cache, where a cache written for another weights release is discarded first.
class Nemotron3Models {
  public:
    using Clock = std::chrono::steady_clock;

    // One chunk's outputs, copied out of the model's arrays so they outlive the next chunk.
    struct Output {
        std::vector<float> predictions;         // packedFrames x numSpeakers, 80 ms rows
        std::vector<float> highResPredictions;  // packedFrames x upsampleFactor x numSpeakers, 10 ms rows
        std::vector<float> chunkEmbeddings;     // chunkEncFrames x preEncoderDims
        std::int64_t chunkLength = 0;           // valid encoder frames of the chunk
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // Builds the reusable input arrays, the output backings and the prediction options; throws
    // DiarizerError when an array cannot be made.
    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::ml::Model> model,
                    std::vector<float> silenceEmbedding,
                    std::optional<std::vector<float>> preEncodeProjection, double compilationDuration);

    // The model named by the configuration inside `directory`, with the assets beside it.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                platform::ml::ComputeUnits computeUnits);
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& modelURL,
                                const std::filesystem::path& assetsDirectory,
                                platform::ml::ComputeUnits computeUnits);

    // Works in <cacheDirectory>/nemotron-3-diarization (the library's models folder when none): fetches what
    // is missing of the model and its assets, marks the weights release, then loads.
    static Nemotron3Models loadFromHuggingFace(
        const Nemotron3Config& config,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Whether <repoFolder> holds everything loadFromHuggingFace needs, so that it would fetch nothing:
    // the complete compiled model, its assets at their sizes, and the current weights marker.
    static bool modelsExist(const Nemotron3Config& config, const std::filesystem::path& repoFolder);
    // modelsExist, and the compiled model passes the checks its load makes of its files before running
    // it: what loadFromHuggingFace would accept. Never throws.
    static bool modelsUsable(const Nemotron3Config& config, const std::filesystem::path& repoFolder) noexcept;

    // Deletes the repository folder unless its marker names the current weights release.
    static void discardStaleCache(const std::filesystem::path& repoFolder);

    // One chunk of frame-major log-mel features (chunkMelFrames x melFeatures, `chunkLength` valid frames)
    // through the monolithic graph against the state, which is only read.
    Output run(const std::vector<float>& chunk, std::int64_t chunkLength,
               const Nemotron3StreamingState& state, const Nemotron3Config& config) const;
    // The same through a split graph: the chunk is projected on the CPU and packed behind the buffers.
    Output runSplit(const std::vector<float>& chunk, std::int64_t chunkLength,
                    const Nemotron3StreamingState& state, const Nemotron3Config& config) const;
    // Every element of a model output in logical row-major order, as 32-bit floats.
    static std::vector<float> floats(const platform::ml::MultiArray& array);

    const std::shared_ptr<platform::ml::Model>& model() const noexcept { return model_; }
    const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const noexcept {
        return preEncodeProjection_;
    }
    double compilationDuration() const noexcept { return compilationDuration_; }

  private:
    struct Arrays;
    platform::ml::FeatureProvider predict(const platform::ml::FeatureProvider& inputs) const;
    // Records the input preparation since `start`, predicts, records the prediction and restarts `start`.
    platform::ml::FeatureProvider predictTimed(const platform::ml::FeatureProvider& inputs,
                                               Clock::time_point& start, Output& out) const;
    platform::ml::MultiArray output(const platform::ml::FeatureProvider& result,
                                    const std::string& name) const;

    std::shared_ptr<platform::ml::Model> model_;
    // Shared by every copy of the bundle, like the model: one chunk at a time.
    std::shared_ptr<Arrays> arrays_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
};

}  // namespace vocalith
