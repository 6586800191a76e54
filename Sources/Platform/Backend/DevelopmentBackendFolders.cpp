// Linked only into test and benchmark programs: lets them find the backends of the build they belong to.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Platform/Backend/BackendLibrary.hpp"

namespace platform {

std::vector<std::filesystem::path> developmentBackendFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* dir = std::getenv("QUILLET_BACKEND_DIR"); dir && *dir) folders.emplace_back(dir);
    folders.emplace_back(QUILLET_BACKEND_BUILD_DIR);
    return folders;
}

}  // namespace platform
