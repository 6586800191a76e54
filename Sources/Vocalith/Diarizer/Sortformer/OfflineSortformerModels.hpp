#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerConfig.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The whole-file Sortformer model with its two pooled inputs. Copies share them: one window at a time.
class OfflineSortformerModels {
public:
    // Throws DiarizerError::memoryAllocationFailed when an input array cannot be made.
    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                            double compilationDuration);

    // A ".mlmodelc" path loads as it is; anything else is compiled first.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        platform::ml::ComputeUnits computeUnits);
    static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       platform::ml::ComputeUnits computeUnits,
                                                       const DownloadProgressHandler& progressHandler = {},
                                                       std::stop_token stop = {});

    // One window: the first min(validMelFrames, windowMelFrames) frame-major mel frames, zero after them.
    // Returns "speaker_preds" in row-major order; SortformerError::inferenceFailed when it is missing,
    // SortformerError::invalidState when melTimeMajor holds fewer frames than claimed.
    std::vector<float> runOffline(const std::vector<float>& melTimeMajor, std::int64_t validMelFrames) const;

    const std::shared_ptr<platform::ml::Model>& mainModel() const noexcept { return mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }
    const OfflineSortformerConfig& config() const noexcept { return config_; }

private:
    struct Arrays;
    std::shared_ptr<platform::ml::Model> mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    std::shared_ptr<Arrays> arrays_;
};

}  // namespace vocalith
