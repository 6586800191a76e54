#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Diarizer/DiarizerTimeline.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerModels.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

namespace vocalith {

// Who speaks when in a whole recording, in one call: the whole-file model runs over overlapping windows,
// each window's speakers are lined up with the frames already merged, and the overlapping frames are
// averaged. Each run is independent and returns a new timeline; runs on one diarizer are serialised.
class OfflineSortformerDiarizer final {
public:
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    void initialize(const std::filesystem::path& modelPath, platform::ml::ComputeUnits computeUnits);
    void initializeFromHuggingFace(platform::ml::ComputeUnits computeUnits,
                                   const DownloadProgressHandler& progressHandler = {});
    void initialize(OfflineSortformerModels models);

    bool isAvailable() const;
    const OfflineSortformerConfig& config() const { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }

    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL);

private:
    const AppLogger logger_{"OfflineSortformerDiarizer"};
    const OfflineSortformerConfig config_;
    const DiarizerTimelineConfig timelineConfig_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace vocalith
