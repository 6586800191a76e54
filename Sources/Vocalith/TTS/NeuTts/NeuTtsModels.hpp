#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

namespace vocalith {

// The loaded NeuTts set: the prefill, stateful decode and codec models, the tokenizer and the repository
// folder that holds the speaker reference files.
struct NeuTtsModels {
    // How a compiled model is loaded; tests hand out scripted models.
    struct Settings {
        TtsModelFolder::Loader loader;
    };

    std::shared_ptr<platform::ml::Model> prefill;
    std::shared_ptr<platform::ml::Model> decode;
    std::shared_ptr<platform::ml::Model> codec;
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    // Finds the set under `directory` (default: the synthesis cache's "Models" folder), downloads what is
    // missing and fetches the speaker files, then loads. A model, tokenizer or speaker file that fails to
    // load because its files are bad is deleted, fetched again and loaded once more (not offline, not
    // when cancelled).
    // Download, model-load and file errors pass through.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory,
                             const DownloadProgressHandler& progressHandler = {}, const Settings& settings = {});
};

}  // namespace vocalith
