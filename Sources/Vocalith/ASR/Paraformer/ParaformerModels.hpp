#pragma once

#include <filesystem>
#include <memory>

#include "Platform/ML/Model.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerPrecision.hpp"
#include "Vocalith/ASR/Shared/TokenVocabulary.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/ModelNames.hpp"

namespace vocalith {

struct ParaformerModels {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> encoder;
    std::shared_ptr<platform::ml::Model> cifAlphas;
    std::shared_ptr<platform::ml::Model> decoder;
    TokenVocabulary vocabulary;

    // Makes sure the repository is complete under the models root (recovering once from a bad cache) and loads it.
    static ParaformerModels downloadAndLoad(const ParaformerPrecision& precision,
                                            const DownloadProgressHandler& progressHandler = {});
    // The repository folder, fetched unless complete (always, with force).
    static std::filesystem::path download(const ParaformerPrecision& precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    static ParaformerModels load(const std::filesystem::path& folder, const ParaformerPrecision& precision);
    static bool modelsExist(const std::filesystem::path& folder, const ParaformerPrecision& precision);

private:
    static ModelNames::NameSet requiredFiles(const ParaformerPrecision& precision);
    static std::filesystem::path modelsRootDirectory();
};

}  // namespace vocalith
