#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The FSMN detector's two models: a preprocessor from samples to 400-value frames (one per 10 ms) and a
// scorer whose first class per frame is the probability of silence.
struct FsmnVadModels {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> scorer;

    // The repository folder under the models root, downloaded when a model is missing (or always, with force).
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    // Loads both models from a folder: the compiled bundle, else the package compiled in place.
    static FsmnVadModels load(const std::filesystem::path& folder);
    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    static bool modelsExist(const std::filesystem::path& folder);

private:
    static std::filesystem::path modelsRootDirectory();
    static std::shared_ptr<platform::ml::Model> loadModel(const std::string& name, const std::filesystem::path& folder,
                                                          const platform::ml::ModelConfiguration& configuration);
};

}  // namespace vocalith
