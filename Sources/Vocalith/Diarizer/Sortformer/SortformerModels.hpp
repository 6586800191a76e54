#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The streaming Sortformer model with the input arrays every chunk reuses. Copies share the model and
// the arrays, so one chunk runs at a time for a value and its copies.
class SortformerModels {
public:
    // The streaming geometry the model was exported with, from its metadata.
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;
        std::int64_t chunkLeftContext = 0;
        std::int64_t chunkRightContext = 0;
        std::int64_t fifoLen = 0;
        std::int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        std::vector<float> predictions;      // cache, FIFO, then chunk frames; numSpeakers values a frame
        std::vector<float> chunkEmbeddings;  // preEncoderDims values per chunk frame
        std::int64_t chunkLength = 0;        // valid embedding frames, as the model reports them
    };

    // Throws DiarizerError::memoryAllocationFailed when an input array cannot be made.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                     double compilationDuration);

    // Always compiles the model at the path first.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt);
    // The configuration's variant and precision from <cacheDirectory>/sortformer, fetched when missing.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                                std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = {},
                                                std::stop_token stop = {});

    // The large fp16 high-context builds run on the CPU alone on machines with less than 8 GiB.
    static platform::ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    static platform::ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                              std::uint64_t physicalMemoryBytes);
    static platform::ml::ModelConfiguration defaultConfiguration();
    // Compiles the model at `path` into a private folder and loads it from there, as the platform's
    // compiler does; the loaded model keeps no file open, so the folder is removed again.
    static std::shared_ptr<platform::ml::Model> compileAndLoad(const std::filesystem::path& path,
                                                               const platform::ml::ModelConfiguration& configuration);

    std::optional<EmbeddedConfig> embeddedConfig() const;

    // One chunk of frame-major log-mel frames against the cache and FIFO embeddings. Inputs larger than
    // the model's arrays, and lengths outside them, throw SortformerError::invalidState rather than being
    // cut; missing outputs throw SortformerError::inferenceFailed.
    MainModelOutput runMainModel(const std::vector<float>& chunk, std::int64_t chunkLength,
                                 const std::vector<float>& spkcache, std::int64_t spkcacheLength,
                                 const std::vector<float>& fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;

    const std::shared_ptr<platform::ml::Model>& mainModel() const noexcept { return mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }

private:
    struct Arrays;
    std::shared_ptr<platform::ml::Model> mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<Arrays> arrays_;
};

}  // namespace vocalith
