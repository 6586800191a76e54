#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// The compiled models of the StyleTTS2 chain: eight default models loaded together, and the token-bucket
// variants of BERT and the diffusion sampler loaded when a synthesis first needs them. Thread-safe; no lock
// is held while files are fetched or models load.
class StyleTTS2ModelStore {
public:
    using ModelPointer = std::shared_ptr<const platform::ml::Model>;
    // Loads one compiled model folder; tests put their own models in.
    using ModelLoader = std::function<ModelPointer(const std::filesystem::path&, const platform::ml::ModelConfiguration&)>;

    enum class Slot { textEncoder, bert, refEncoder, fusedDiffusionSampler, durationPredictor, fusedF0nHarSource,
                      decoderPre, decoderUpsample };
    static constexpr size_t slotCount = 8;

    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
                        ModelLoader loader = {});

    // Fetches the default files when missing and loads every default model not yet loaded. A load that
    // failed part way is completed by the next call.
    void loadIfNeeded();
    bool isLoaded() const;

    ModelPointer textEncoder() const { return model(Slot::textEncoder); }
    ModelPointer bert() const { return model(Slot::bert); }
    ModelPointer refEncoder() const { return model(Slot::refEncoder); }
    ModelPointer fusedDiffusionSampler() const { return model(Slot::fusedDiffusionSampler); }
    ModelPointer durationPredictor() const { return model(Slot::durationPredictor); }
    ModelPointer fusedF0nHarSource() const { return model(Slot::fusedF0nHarSource); }
    ModelPointer decoderPre() const { return model(Slot::decoderPre); }
    ModelPointer decoderUpsample() const { return model(Slot::decoderUpsample); }
    // Throws StyleTTS2Error (notInitialized) when the slot is empty.
    ModelPointer model(Slot slot) const;

    // The default model for 57 tokens or fewer, else the bucket's model, fetched and loaded on first use.
    ModelPointer bertModel(int64_t tokenCount);
    ModelPointer samplerModel(int64_t tokenCount);

    // The smallest bucket holding n tokens; StyleTTS2Error (noBucketAvailable) above 256.
    static int resolveBucket(int64_t n);
    std::filesystem::path repoDir() const;
    void unload();

    // File name and compute units of a default slot for the store's compute-unit choice.
    static const std::string& fileName(Slot slot);
    platform::ml::ComputeUnits unitsFor(Slot slot) const;
    platform::ml::ComputeUnits bucketUnits() const;

private:
    ModelPointer bucketModel(int64_t tokenCount, bool isBert);
    ModelPointer loadModel(const std::filesystem::path& folder, const std::string& name,
                           platform::ml::ComputeUnits units) const;

    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    ModelLoader loader_;
    mutable std::mutex mutex_;
    std::array<ModelPointer, slotCount> models_;
    std::map<int, ModelPointer> bucketBertModels_;
    std::map<int, ModelPointer> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace vocalith
