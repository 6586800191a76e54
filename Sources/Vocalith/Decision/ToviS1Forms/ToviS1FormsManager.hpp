#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsResult.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// Picks the likeliest of 2 to 32 options for a context with a byte-level model. The model never changes
// after construction and predictions are safe from several threads, so calls need no serialising.
class ToviS1FormsManager {
public:
    static constexpr int64_t contextByteLimit = 224;
    static constexpr int64_t optionByteLimit = 96;
    static constexpr int64_t maximumOptions = 32;

    // Throws ToviS1FormsError::invalidModel when the model lacks the scorer's inputs and outputs.
    explicit ToviS1FormsManager(std::shared_ptr<platform::ml::Model> model);

    // From the models cache, downloading the model when needed.
    static ToviS1FormsManager load(const std::optional<std::filesystem::path>& cacheDirectory,
                                   platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                                   const DownloadProgressHandler& progressHandler = {});
    // From a compiled model folder (.mlmodelc) or a package (.mlpackage) the caller names; a "scheme://"
    // location other than "file://" is refused.
    static ToviS1FormsManager loadFrom(const std::string& location,
                                       platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);

    ToviS1FormsResult score(const std::string& context, const std::vector<std::string>& options,
                            std::stop_token stop = {}) const;

private:
    static std::filesystem::path defaultCacheDirectory();
    static void validateModel(const platform::ml::ModelDescription& description);
    static std::vector<float> readOutput(const std::string& name, const platform::ml::FeatureProvider& outputs);

    std::shared_ptr<platform::ml::Model> model_;
};

}  // namespace vocalith
