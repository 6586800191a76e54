#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// What a Parakeet transducer family is made of: where it lives and what its files are called.
struct ParakeetLanguageModelConfig {
    int64_t blankId = 0;
    Repo repo = Repo::parakeetV3;
    std::string displayName;
    std::string loggerCategory;
    std::string preprocessorFileName;
    std::string encoderFileName;  // the 8-bit encoder when the family has two precisions
    std::string decoderFileName;
    std::string vocabularyFileName;
    std::optional<std::string> jointFileName;
    bool hasInt8Encoder = false;
    std::optional<std::string> fp32EncoderFileName;
};

// A self-contained, loaded bundle of one family's models with its vocabulary and blank id.
struct ParakeetLanguageModels {
    using ModelPtr = std::shared_ptr<platform::ml::Model>;
    using Vocabulary = std::unordered_map<int64_t, std::string>;

    ModelPtr preprocessor;
    ModelPtr encoder;
    ModelPtr decoder;
    ModelPtr joint;  // none when the family has no joint model
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    int64_t blankId = 0;

    static platform::ml::ModelConfiguration defaultConfiguration();
    static std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelConfig& family);
    static bool modelsExist(const ParakeetLanguageModelConfig& family, const std::filesystem::path& folder);
    static ParakeetLanguageModels load(const ParakeetLanguageModelConfig& family, const std::filesystem::path& folder,
                                       bool useInt8Encoder = true,
                                       const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                       const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    static std::filesystem::path download(const ParakeetLanguageModelConfig& family,
                                          const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const DownloadProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});
    static ParakeetLanguageModels downloadAndLoad(
        const ParakeetLanguageModelConfig& family, const std::optional<std::filesystem::path>& folder = std::nullopt,
        bool useInt8Encoder = true, const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // The encoder file a load with this flag uses.
    static const std::string& chosenEncoderFile(const ParakeetLanguageModelConfig& family, bool useInt8Encoder);

private:
    static Vocabulary loadVocabulary(const ParakeetLanguageModelConfig& family, const std::filesystem::path& folder);
};

}  // namespace vocalith
