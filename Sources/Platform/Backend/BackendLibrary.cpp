/*
 * Finds a backend shared library by file name and returns one symbol from it. searchFolders lists
 * the running program's folder, its sibling lib folder and any development folders.
 * openBackendSymbol tries each folder in order under a process-wide mutex and returns the symbol
 * from the first library that both opens and exports it. When none does, it throws with every
 * failure it gathered.
 */
#include "Platform/Backend/BackendLibrary.hpp"

#include <dlfcn.h>

#include <mutex>

namespace platform {
namespace fs = std::filesystem;

// Weak: a development program's own definition replaces it at link time.
__attribute__((weak)) std::vector<fs::path> developmentBackendFolders() { return {}; }

namespace {

std::vector<fs::path> searchFolders() {
    std::vector<fs::path> folders;
    std::error_code error;
    // On Linux this link names the running executable; when it cannot be read, only the
    // development folders are searched.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        folders.push_back(self.parent_path());
        folders.push_back(self.parent_path().parent_path() / "lib");
    }
    for (auto& folder : developmentBackendFolders()) folders.push_back(std::move(folder));
    return folders;
}

}  // namespace

void* openBackendSymbol(const std::string& fileName, const std::string& symbol) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::string failures;
    std::string searched;
    for (const auto& folder : searchFolders()) {
        searched += (searched.empty() ? "" : ", ") + folder.string();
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
    // When no candidate file existed at all, the message lists the folders searched instead.
    throw BackendUnavailable("backend " + fileName + " could not be opened" +
                             (failures.empty() ? " (not found in " + searched + ")" : failures));
}

}  // namespace platform
