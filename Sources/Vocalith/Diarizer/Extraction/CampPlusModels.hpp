#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The CAM++ feature preprocessor and embedding network. Copies share the models.
struct CampPlusModels {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> model;

    // The folder holding both compiled models: fetched unless already there (or always, with `force`).
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});
    static CampPlusModels load(const std::filesystem::path& from);
    static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    static bool modelsExist(const std::filesystem::path& at);

    static std::filesystem::path modelsRootDirectory();
    // name.mlmodelc, else name.mlpackage compiled into a scratch folder that is removed after loading.
    static std::shared_ptr<platform::ml::Model> loadModel(const std::string& name, const std::filesystem::path& from,
                                                          const platform::ml::ModelConfiguration& configuration);
};

}  // namespace vocalith
