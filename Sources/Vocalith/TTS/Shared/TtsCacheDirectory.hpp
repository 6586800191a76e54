#pragma once

#include <filesystem>

namespace vocalith {

// The one place that names the root under which synthesis models and front-end data are cached.
class TtsCacheDirectory {
public:
    TtsCacheDirectory() = delete;

    // ~/.cache/vocalith, created with its parents when nothing exists there; a creation failure is thrown
    // as the file system's error.
    static std::filesystem::path ensure();
};

}  // namespace vocalith
