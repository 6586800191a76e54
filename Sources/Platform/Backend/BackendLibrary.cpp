#include "Platform/Backend/BackendLibrary.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> searchFolders() {
    std::vector<fs::path> folders;
    if (const char* dir = std::getenv("QUILLET_BACKEND_DIR"); dir && *dir) folders.emplace_back(dir);
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        folders.push_back(self.parent_path());
        folders.push_back(self.parent_path().parent_path() / "lib");
    }
#ifdef QUILLET_BACKEND_BUILD_DIR
    folders.emplace_back(QUILLET_BACKEND_BUILD_DIR);
#endif
    return folders;
}

}  // namespace

void* openBackendSymbol(const std::string& fileName, const std::string& symbol) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::string failures;
    for (const auto& folder : searchFolders()) {
        const fs::path candidate = folder / fileName;
        std::error_code error;
        if (!fs::exists(candidate, error)) continue;
        // Never unloaded: objects made by the backend may outlive any one caller.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* reason = dlerror();
            failures += "; " + candidate.string() + ": " + (reason ? reason : "unknown error");
            continue;
        }
        if (void* entry = dlsym(handle, symbol.c_str())) return entry;
        failures += "; " + candidate.string() + " has no entry point " + symbol;
    }
    throw BackendUnavailable("backend " + fileName + " could not be opened" +
                             (failures.empty() ? std::string(" (not found)") : failures));
}

}  // namespace platform
