#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Core/PreparedDiarization.hpp"
#include "Vocalith/Diarizer/Offline/Models/OfflineDiarizerModels.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace vocalith {

// Drives the offline pipeline for one job: gets the models ready, then runs segmentation and embedding
// extraction as two concurrent workers. One caller at a time; no lock.
class OfflineDiarizerManager {
public:
    // (windows segmented so far, estimated total windows); called from the segmentation worker.
    using ProgressCallback = std::function<void(int64_t completed, int64_t total)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaults());

    void initialize(OfflineDiarizerModels models);
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }
    const OfflineDiarizerConfig& config() const { return config_; }

    // Loads (downloading if needed), installs and warms up the models. Damaged files are replaced where
    // downloads are allowed (see ModelHub::recoverFromLoadFailure); any other failure is thrown with the
    // cache left as it is. `forceRedownload` deletes the repository folder first.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false, std::stop_token stop = {});

    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = {}, std::stop_token stop = {});
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = {},
                                std::stop_token stop = {});

    // The second stage: clusters the prepared embeddings and rebuilds timed segments per speaker.
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    // Both stages in one call. The file entry decodes into a temporary sample file, removed on every path.
    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = {},
                              std::stop_token stop = {});
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {}, std::stop_token stop = {});
    DiarizationResult processFile(const std::filesystem::path& url, const ProgressCallback& progressCallback = {},
                                  std::stop_token stop = {});

    // Writes the embeddings with their final clusters as one compact JSON array, atomically; throws
    // OfflineDiarizationError (exportFailed) for a value JSON cannot hold, or the file error.
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int>& assignments,
                          const std::string& path) const;

private:
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const platform::ml::Model& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    static void purgeDiarizerRepo(const std::filesystem::path& root);
    int64_t windowSamples() const;

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace vocalith
