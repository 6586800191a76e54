#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxNanoTokenizer.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

namespace vocalith {

// The loaded asset set of the Chatterbox Nano engine for one output capacity: four compiled models, the
// byte-level tokenizer, the two embedding tables and the built-in voice.
struct ChatterboxNanoModels {
    // The table sizes the set is held to and how a compiled model is loaded; tests make both small.
    struct Settings {
        ChatterboxTables::Dimensions dimensions = ChatterboxTables::Dimensions::nano();
        TtsModelFolder::Loader loader;
    };

    std::shared_ptr<platform::ml::Model> prefill;
    std::shared_ptr<platform::ml::Model> decode;
    std::shared_ptr<platform::ml::Model> flow;
    std::shared_ptr<platform::ml::Model> vocoder;
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;

    // Download, model-load and file errors pass through; malformed small files are ChatterboxError
    // (malformedAsset) after one repair.
    static ChatterboxNanoModels load(const std::optional<std::filesystem::path>& directory,
                                     ChatterboxNanoOutputCapacity capacity,
                                     const DownloadProgressHandler& progressHandler = {});
    static ChatterboxNanoModels load(const std::optional<std::filesystem::path>& directory,
                                     ChatterboxNanoOutputCapacity capacity,
                                     const DownloadProgressHandler& progressHandler, const Settings& settings);
};

}  // namespace vocalith
