#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Thrown when a backend library cannot be opened or lacks its entry point.
class BackendUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Heavy libraries (LibTorch, FFmpeg, ...) live in shared libraries of their own, opened on first use so
// that a command pays only for what it uses. Looks for `fileName` (e.g. "libquillet_ml_torch.so") beside
// the running program, then in ../lib from it, then in `developmentBackendFolders()`. Returns the named C
// entry point; the library stays loaded for the life of the process. Thread-safe.
void* openBackendSymbol(const std::string& fileName, const std::string& symbol);

// Further folders to search. Empty in a released program, so that nothing outside its installation is
// ever loaded into it; test and benchmark programs, which live deep in the build tree, link
// platform_backend_development, whose definition adds $QUILLET_BACKEND_DIR and the build folder.
std::vector<std::filesystem::path> developmentBackendFolders();

}  // namespace platform
