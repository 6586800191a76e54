#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Thrown when a backend library cannot be opened or lacks its entry point.
class BackendUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Heavy libraries (LibTorch, FFmpeg, ...) live in shared libraries of their own, opened on first use so
// that a command pays only for what it uses. Looks for `fileName` (e.g. "libquillet_torch_backend.so")
// in $QUILLET_BACKEND_DIR, beside the running program, in ../lib from it, and in the build folder.
// Returns the named C entry point; the library stays loaded for the life of the process. Thread-safe.
void* openBackendSymbol(const std::string& fileName, const std::string& symbol);

}  // namespace platform
