#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVocab.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"
#include "Vocalith/TTS/Tamsel/Assets/TamselVariant.hpp"

namespace vocalith {

// Owns the Tamsel text model, acoustic model and phoneme vocabulary of one variant: found in the model
// cache, fetched from the hub when a file is missing, and loaded on the caller's compute units (never the
// GPU). Thread-safe: loads are serialised, so concurrent first loads load once; predictions run outside
// the store on the models it hands out.
class TamselModelStore {
public:
    using ModelPointer = std::shared_ptr<const platform::ml::Model>;
    struct Models {
        ModelPointer text;
        ModelPointer acoustic;
    };

    // `directory` is the models root (absent: the default root). `loader` replaces platform model loading
    // (tests hand out scripted models).
    TamselModelStore(TamselVariant variant, std::optional<std::filesystem::path> directory,
                     platform::ml::ComputeUnits computeUnits, TtsModelFolder::Loader loader = {});

    // Makes both models and the vocabulary ready; does nothing when they are. A load that stopped part-way
    // is repeated whole. Throws TamselError; the default root's file-system errors pass through.
    void loadIfNeeded();
    // TamselError::notInitialized unless both models are loaded.
    Models models() const;
    // TamselError::notInitialized unless the vocabulary is loaded.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    bool hasModels() const;
    // Back to empty; nothing is deleted from disk.
    void unload();

    TamselVariant variant() const { return variant_; }
    platform::ml::ComputeUnits computeUnits() const { return computeUnits_; }

private:
    std::filesystem::path ensureModels() const;
    ModelPointer loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;
    bool isLoadedLocked() const;

    const AppLogger logger_{"TamselModelStore"};
    const TamselVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const TtsModelFolder::Loader loader_;

    // Held across the download and the loads.
    std::mutex loadMutex_;
    mutable std::mutex mutex_;
    ModelPointer textModel_;
    ModelPointer acousticModel_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
};

}  // namespace vocalith
