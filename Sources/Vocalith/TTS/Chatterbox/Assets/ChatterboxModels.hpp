#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

namespace vocalith {

// The loaded model set of the multilingual Chatterbox engine: four compiled models and the tables,
// voice and tokenizer, found in the cache or fetched from the hub.
struct ChatterboxModels {
    // What a load may differ in: the sizes the tables are held to and how a compiled model is loaded.
    // The engine uses the defaults; tests make both small.
    struct Settings {
        ChatterboxTables::Dimensions dimensions = ChatterboxTables::Dimensions::multilingual();
        TtsModelFolder::Loader loader;
    };

    std::shared_ptr<platform::ml::Model> prefill;
    std::shared_ptr<platform::ml::Model> decode;
    std::shared_ptr<platform::ml::Model> flow;
    std::shared_ptr<platform::ml::Model> vocoder;
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;

    // `directory` is the models folder (default: the synthesis cache's "Models"). Download, model-load
    // and file errors pass through; malformed auxiliary files are ChatterboxError (malformedAsset) after
    // one repair.
    static ChatterboxModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = {});
    static ChatterboxModels load(const std::optional<std::filesystem::path>& directory,
                                 const DownloadProgressHandler& progressHandler, const Settings& settings);
};

}  // namespace vocalith
