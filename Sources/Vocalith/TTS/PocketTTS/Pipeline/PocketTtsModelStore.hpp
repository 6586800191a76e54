#pragma once

#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPrecision.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

namespace vocalith {

// Owns everything one language pack loads from disk: the placement's models, their key maps, the
// constants, the voices asked for, and the cloning encoder with its projection. Safe to share between
// threads: loads are serialised, and predictions run outside the store on the models it hands out.
class PocketTtsModelStore {
public:
    using ModelPointer = std::shared_ptr<platform::ml::Model>;

    // `directory` is the cache root handed to the downloader (absent: the synthesis cache). `loader`
    // replaces platform model loading.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits = {}, TtsModelFolder::Loader loader = {});

    const PocketTtsLanguage& language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    const PocketTtsModelPlacement& placement() const { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const { return computeUnits_; }

    // Downloads what is missing and loads the placement's models, keys and constants. Does nothing once
    // everything is loaded; a load that stopped part-way stores nothing and is repeated whole.
    void loadIfNeeded(std::stop_token stop = {});

    ModelPointer condStep() const;
    ModelPointer condPrefill() const;
    bool hasCondPrefill() const;
    ModelPointer flowlmStep() const;
    ModelPointer flowDecoder() const;
    ModelPointer mimiDecoder() const;
    PocketTtsConstantsBundle constants() const;
    std::filesystem::path repoDir() const;
    PocketTtsStateModels stateModels() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;

    PocketTtsVoiceData voiceData(const std::string& voice, std::stop_token stop = {});

    void loadMimiEncoderIfNeeded(std::stop_token stop = {});
    ModelPointer mimiEncoder() const;
    bool isMimiEncoderAvailable() const;
    // Refused before the pack is loaded, and where the voice would land in the wrong place: a shared
    // encoder without the pack's projection files.
    PocketTtsVoiceData cloneVoiceFile(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

private:
    struct Loaded {
        ModelPointer condStep, condPrefill, flowlmStep, flowDecoder, mimiDecoder;
        std::optional<PocketTtsStateModels> stateModels;
        std::optional<PocketTtsLayerKeys> condLayerKeys, condPrefillLayerKeys, flowlmLayerKeys;
        std::optional<PocketTtsMimiKeys> mimiKeys;
        std::optional<PocketTtsConstantsBundle> constants;
    };

    ModelPointer loadModel(const std::filesystem::path& bundle, const platform::ml::ModelConfiguration& configuration) const;
    void loadStatePipeline(const std::filesystem::path& languageRoot, Loaded& loaded) const;
    // The encoder and the projection its voices need; throws when cloning would give a misplaced voice.
    std::pair<ModelPointer, std::optional<PocketTtsVoiceCloner::SpeakerProjection>> cloningInputs();
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> loadSpeakerProjection(const std::filesystem::path& languageRoot);
    std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& file, size_t expectedCount) const;
    std::string missingProjectionMessage() const;

    const AppLogger logger_{"com.vocalith.tts", "PocketTtsModelStore"};
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    const PocketTtsComputeUnits computeUnits_;
    const TtsModelFolder::Loader loader_;

    // Owned across downloads and loads, so that overlapping first uses load once; a caller waiting for
    // it gives up as soon as its own stop is requested instead of sitting out another caller's download.
    class LoadTurn;
    bool loading_ = false;
    std::condition_variable_any loadTurnFreed_;
    mutable std::mutex mutex_;
    std::optional<Loaded> loaded_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::unordered_map<std::string, PocketTtsVoiceData> voiceCache_;
    ModelPointer mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
};

}  // namespace vocalith
