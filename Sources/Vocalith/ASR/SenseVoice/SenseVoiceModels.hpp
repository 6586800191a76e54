#pragma once

#include <filesystem>
#include <memory>

#include "Platform/ML/Model.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceEncoderPrecision.hpp"
#include "Vocalith/ASR/Shared/TokenVocabulary.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

struct SenseVoiceModels {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> encoder;
    TokenVocabulary vocabulary;

    // Makes sure the precision's files are complete under the models root (recovering once from a bad cache)
    // and loads them.
    static SenseVoiceModels downloadAndLoad(const SenseVoiceEncoderPrecision& precision,
                                            const DownloadProgressHandler& progressHandler = {});
    // The repository folder, fetched unless complete for the precision (always, with force).
    static std::filesystem::path download(const SenseVoiceEncoderPrecision& precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    static SenseVoiceModels load(const std::filesystem::path& folder, const SenseVoiceEncoderPrecision& precision);
    static bool modelsExist(const std::filesystem::path& folder, const SenseVoiceEncoderPrecision& precision);

private:
    static ModelNames::NameSet requiredFiles(const SenseVoiceEncoderPrecision& precision);
    static std::filesystem::path modelsRootDirectory();
};

}  // namespace vocalith
