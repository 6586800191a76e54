#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/ML/ModelConfiguration.hpp"

namespace vocalith {

// The defaults every model family shares: how a model is configured, and where downloaded models live
// when the caller names no folder ($XDG_DATA_HOME/Vocalith/Models, by default ~/.local/share/...).
class MLModelConfigurationUtils {
public:
    static platform::ml::ModelConfiguration defaultConfiguration(platform::ml::ComputeUnits computeUnits);

    // The models root. Only computes the path: nothing is created or looked at.
    static std::filesystem::path defaultModelsDirectory();
    // The folder of one repository under the models root.
    static std::filesystem::path defaultModelsDirectory(std::string_view folderName);
    template <class Repository>
        requires requires(const Repository& repository) { repository.folderName(); }
    static std::filesystem::path defaultModelsDirectory(const Repository& repository) {
        return defaultModelsDirectory(std::string_view(repository.folderName()));
    }
    template <class Repository>
    static std::filesystem::path defaultModelsDirectory(const std::optional<Repository>& repository) {
        return repository ? defaultModelsDirectory(*repository) : defaultModelsDirectory();
    }

    // The per-user data folder standing in for Application Support.
    static std::filesystem::path applicationSupportDirectory();
};

}  // namespace vocalith
