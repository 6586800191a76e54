#pragma once

#include <filesystem>
#include <memory>

#include "Platform/ML/Model.hpp"
#include "Vocalith/ASR/Canary/CanaryPrecision.hpp"
#include "Vocalith/ASR/Shared/TokenVocabulary.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The four Canary models and the token vocabulary. Copies share the loaded models.
struct CanaryModels {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> encoder;
    std::shared_ptr<platform::ml::Model> decoder;
    std::shared_ptr<platform::ml::Model> projection;
    // Token id to text piece.
    std::shared_ptr<const TokenVocabulary> tokenizer;

    // The repository folder, fetched unless the precision's files are complete (always, with force).
    static std::filesystem::path download(const CanaryPrecision& precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    static CanaryModels load(const std::filesystem::path& folder, const CanaryPrecision& precision);
    // Download, then load; a cache that fails to load is fetched again once.
    static CanaryModels downloadAndLoad(const CanaryPrecision& precision,
                                        const DownloadProgressHandler& progressHandler = {});
    static bool modelsExist(const std::filesystem::path& folder, const CanaryPrecision& precision);

private:
    static std::filesystem::path modelsRootDirectory();
};

}  // namespace vocalith
