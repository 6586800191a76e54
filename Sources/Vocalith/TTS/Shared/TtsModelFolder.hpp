#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "Platform/ML/Model.hpp"

namespace vocalith {

// What the synthesis engines' model stores share: the default models root, the cache check of a
// repository folder, and loading one compiled model with the engine's own errors.
class TtsModelFolder {
public:
    using NameSet = std::unordered_set<std::string>;
    using Loader = std::function<std::shared_ptr<platform::ml::Model>(const std::filesystem::path& bundle,
                                                                      const platform::ml::ModelConfiguration&)>;

    TtsModelFolder() = delete;

    // The "Models" folder of the synthesis cache root, created with its parents when absent.
    static std::filesystem::path defaultModelsRoot();
    // Whether every name is present and complete (a compiled model holds its data file) under the folder.
    static bool holdsAll(const std::filesystem::path& repoFolder, const NameSet& names);
    // Platform model loading.
    static std::shared_ptr<platform::ml::Model> loadBundle(const std::filesystem::path& bundle,
                                                           const platform::ml::ModelConfiguration& configuration);

    // Loads repoFolder/fileName with `load`: nothing there throws `notFound(fileName)`, a load failure
    // throws `corrupted(fileName, reason)`.
    template <class NotFound, class Corrupted>
    static std::shared_ptr<platform::ml::Model> loadModel(const std::filesystem::path& repoFolder,
                                                          const std::string& fileName,
                                                          const platform::ml::ModelConfiguration& configuration,
                                                          const Loader& load, NotFound notFound, Corrupted corrupted) {
        const std::filesystem::path bundle = repoFolder / fileName;
        std::error_code error;
        if (!std::filesystem::exists(bundle, error)) throw notFound(fileName);
        try {
            return load ? load(bundle, configuration) : loadBundle(bundle, configuration);
        } catch (const std::exception& failure) {
            throw corrupted(fileName, std::string(failure.what()));
        }
    }
};

}  // namespace vocalith
