/*
 * Backs the model stores' shared folder helpers with the cache directory and model-cache routines,
 * turning any failure of the completeness check into a plain no.
 */
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace vocalith {

std::filesystem::path TtsModelFolder::defaultModelsRoot() {
    const std::filesystem::path root = TtsCacheDirectory::ensure() / "Models";
    std::error_code error;
    // symlink_status counts a symlink, even a dangling one, as present, so only a truly absent
    // path is created.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, error))) ModelCache::createDirectoryRobustly(root);
    return root;
}

bool TtsModelFolder::holdsAll(const std::filesystem::path& repoFolder, const NameSet& names) {
    try {
        return ModelCache::incompleteFiles(repoFolder, ModelCache::NameSet(names.begin(), names.end())).empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::shared_ptr<platform::ml::Model> TtsModelFolder::loadBundle(const std::filesystem::path& bundle,
                                                                const platform::ml::ModelConfiguration& configuration) {
    return platform::ml::Model::load(bundle, configuration);
}

}  // namespace vocalith
