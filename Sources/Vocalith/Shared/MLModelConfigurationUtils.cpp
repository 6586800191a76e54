/*
 * Builds the default model configuration and computes the per-user folder where models are stored,
 * creating nothing. The path comes from XDG_DATA_HOME when that is absolute. Otherwise it is built
 * from the home directory, found from HOME, then the password database, then the temporary folder.
 */
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A relative value is ignored, as the base-directory convention asks.
    if (!value || !*value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

fs::path homeDirectory() {
    if (auto home = absoluteFromEnvironment("HOME")) return *home;
    // The buffer holds the string fields that getpwuid_r fills in; if it is too small the call
    // fails and the fallbacks below are used.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // Success also requires a found entry (result not null) and an absolute home directory path.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/') {
        return fs::path(result->pw_dir);
    }
    // No home at all (a bare service account): the temporary folder is the only place left to write.
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    // If even the temporary folder cannot be determined, /tmp is used.
    return error ? fs::path("/tmp") : temporary;
}

}  // namespace

platform::ml::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(platform::ml::ComputeUnits computeUnits) {
    platform::ml::ModelConfiguration configuration;
    // Every model configured from this default allows low-precision accumulation on the GPU.
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = computeUnits;
    return configuration;
}

fs::path MLModelConfigurationUtils::applicationSupportDirectory() {
    if (auto data = absoluteFromEnvironment("XDG_DATA_HOME")) return *data;
    // With XDG_DATA_HOME unset and HOME=/home/u this gives /home/u/.local/share, to which
    // defaultModelsDirectory appends Vocalith/Models.
    return homeDirectory() / ".local" / "share";
}

fs::path MLModelConfigurationUtils::defaultModelsDirectory() {
    return applicationSupportDirectory() / "Vocalith" / "Models";
}

fs::path MLModelConfigurationUtils::defaultModelsDirectory(std::string_view folderName) {
    return defaultModelsDirectory() / fs::path(folderName);
}

}  // namespace vocalith
