#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.hpp"

namespace vocalith {

// The loaded auxiliary CTC model: mel spectrogram, encoder with CTC head, and the token vocabulary.
// Copies share the loaded models, which nothing changes after loading.
struct CtcModels {
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using Vocabulary = std::unordered_map<int64_t, std::string>;

    ModelPtr melSpectrogram;
    ModelPtr encoder;
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    static std::filesystem::path defaultCacheDirectory(const CtcModelVariant& variant);
    // Both model folders and the vocabulary are present (by name only).
    static bool modelsExist(const std::filesystem::path& folder);
    // Fetches the repository unless it is present; with `force`, the repository folder is replaced.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder,
                                          const CtcModelVariant& variant, bool force = false);
    static CtcModels load(const std::filesystem::path& folder, const CtcModelVariant& variant);
    // From the folder alone, never downloading; a model that fails to load is compiled and loaded once more.
    static CtcModels loadDirect(const std::filesystem::path& folder, const CtcModelVariant& variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, const CtcModelVariant& variant);
    static platform::ml::ModelConfiguration defaultConfiguration();

    // The vocabulary of "vocab.json": an object from decimal token id to piece. Refuses a file whose
    // count of tokens would be wrong (a list, a non-text piece, two keys for one id, no token at all) or
    // whose ids are not 0 to count - 1, since callers take that count for the blank id.
    static Vocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace vocalith
