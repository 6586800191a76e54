#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VectorEstimator.hpp"

namespace vocalith {

// Owns the Supertonic3 models and the configuration of the cached repository. Bucket vector estimators
// load on first use, one per bucket length, and stay until unload(). Safe to use from several threads:
// loads are serialised, and predictions run outside the store on the models it hands out.
class Supertonic3ModelStore {
public:
    using ModelPointer = std::shared_ptr<const platform::ml::Model>;
    struct VectorEstimatorChoice {
        ModelPointer model;
        int64_t paddedLength = 0;
    };

    // `directory` is the models root (absent: the default root). `loader` replaces platform model loading
    // (tests hand out scripted models).
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator, TtsModelFolder::Loader loader = {});

    // Fetches what is missing and loads every model the variant needs up front. Does nothing when they
    // are all loaded; a load that stopped part-way is repeated whole.
    void loadIfNeeded();
    bool isLoaded() const;

    // notInitialized while absent.
    ModelPointer textEncoder() const;
    ModelPointer durationPredictor() const;
    ModelPointer vocoder() const;
    // The model for a latent of `latentLength` frames and the length it takes: the length itself for a
    // dynamic model, else the smallest bucket that holds it.
    VectorEstimatorChoice vectorEstimator(int64_t latentLength);
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;

    // Drops every model; the repository folder and configuration stay.
    void unload();
    Supertonic3Config config() const;
    platform::ml::ComputeUnits computeUnits() const { return computeUnits_; }

private:
    ModelPointer loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                           platform::ml::ComputeUnits units) const;
    bool isLoadedLocked() const;
    platform::ml::ComputeUnits vectorEstimatorUnits() const;

    const AppLogger logger_{"Supertonic3ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;
    const TtsModelFolder::Loader loader_;

    // Held across downloads and model loads so that concurrent first uses load once.
    std::mutex loadMutex_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    ModelPointer textEncoderModel_;
    ModelPointer durationPredictorModel_;
    ModelPointer vocoderModel_;
    ModelPointer vectorEstimatorModel_;
    std::map<int64_t, ModelPointer> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
};

}  // namespace vocalith
