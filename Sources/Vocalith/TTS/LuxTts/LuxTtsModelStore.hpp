#pragma once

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
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsTokenizer.hpp"

namespace vocalith {

// Owns the loaded LuxTts models of one variant ("gpu" or "ane"): the text encoder, the flow decoder and
// the tokenizer, loaded together, and one vocoder per frame bucket, loaded on first use. Thread-safe:
// loading is serialised, readers never wait for a load, and a vocoder never waits for the main load.
class LuxTtsModelStore {
  public:
    // Turns a compiled model folder into a model; Model::load unless a caller supplies another.
    using ModelLoader = std::function<std::shared_ptr<platform::ml::Model>(
        const std::filesystem::path& bundle, const platform::ml::ModelConfiguration&)>;

    LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<platform::ml::ComputeUnits> computeUnitsOverride, ModelLoader loader = {});

    // Makes the variant's files present and loads whatever of the encoder, decoder and tokenizer is not
    // loaded yet.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});
    // The loaded pieces, or LuxTtsError::notInitialized.
    std::shared_ptr<platform::ml::Model> textEncoder() const;
    std::shared_ptr<platform::ml::Model> fmDecoder() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    // The vocoder for a bucket (282 gets the small one, any other the large one), loaded on first use.
    std::shared_ptr<platform::ml::Model> vocoder(int bucket);
    // Drops every loaded model, the vocoders and the tokenizer; the repository folder stays known.
    void unload();

    const std::string& variant() const { return variant_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    std::optional<std::filesystem::path> repoDirectory() const;
    // Compute units of the encoder and decoder, and of the vocoders.
    platform::ml::ComputeUnits mainComputeUnits() const;
    platform::ml::ComputeUnits vocoderComputeUnits() const;

  private:
    std::shared_ptr<platform::ml::Model> loadModel(const std::filesystem::path& repoDir,
                                                   const std::string& fileName,
                                                   const platform::ml::ModelConfiguration& config) const;

    AppLogger logger_{"LuxTtsModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const std::optional<platform::ml::ComputeUnits> computeUnitsOverride_;
    const std::string variant_;
    const ModelLoader loader_;

    // Held while loading, so that a model is never loaded twice: one for loadIfNeeded (which may fetch
    // for minutes), one for the vocoders, so that a pass never waits behind a fetch.
    std::mutex loadLock_;
    std::mutex vocoderLoadLock_;
    mutable std::mutex lock_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<platform::ml::Model> textEncoderModel_;
    std::shared_ptr<platform::ml::Model> fmDecoderModel_;
    std::map<int, std::shared_ptr<platform::ml::Model>> vocoderModels_;
    std::shared_ptr<const LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace vocalith
