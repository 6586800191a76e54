#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Mirova/MirovaVariant.hpp"

namespace vocalith {

// The encoder and the frame-bucketed synthesizer models of one Mirova variant; synthesizer buckets load on
// first request. Thread-safe.
class MirovaModelStore {
public:
    using ModelPointer = std::shared_ptr<const platform::ml::Model>;
    using ModelLoader = std::function<ModelPointer(const std::filesystem::path&, const platform::ml::ModelConfiguration&)>;

    MirovaModelStore(MirovaVariant variant, std::optional<std::filesystem::path> directory,
                     platform::ml::ComputeUnits computeUnits, ModelLoader loader = {});

    void loadIfNeeded();
    // MirovaError (notInitialized) when not loaded.
    ModelPointer encoder() const;
    // (model, bucket) of the smallest bucket holding `frames`; MirovaError (durationOverflow) above 2048.
    std::pair<ModelPointer, int> synthesizer(int64_t frames);
    void unload();

    MirovaVariant variant() const { return variant_; }

private:
    ModelPointer loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    AppLogger logger_;
    MirovaVariant variant_;
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    ModelLoader loader_;
    mutable std::mutex mutex_;
    // Serialises bucket loads, so each bucket's file is loaded once.
    std::mutex bucketLoadMutex_;
    ModelPointer encoderModel_;
    std::map<int, ModelPointer> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace vocalith
