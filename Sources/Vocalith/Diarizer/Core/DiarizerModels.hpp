#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The online diarizer's segmentation and embedding models. Copies share the models.
struct DiarizerModels {
    using ModelPtr = std::shared_ptr<platform::ml::Model>;

    ModelPtr segmentationModel;
    ModelPtr embeddingModel;
    double compilationDuration = 0;  // seconds, downloads included

    static const std::unordered_set<std::string>& requiredModelNames();

    // Makes sure both models are in `to` (the repository folder, named like it: the hub is given its
    // parent), fetching what is missing and repairing a bad cache once, then loads them. Only the
    // compute units of `configuration` are read.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                               const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                           const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Two compiled models the caller already has; the whole configuration is used.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);

    static std::filesystem::path defaultModelsDirectory();
    // All compute units, or CPU and Neural Engine when "CI" is set.
    static platform::ml::ModelConfiguration defaultConfiguration();
};

}  // namespace vocalith
