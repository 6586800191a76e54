#pragma once

#include <filesystem>
#include <string>

namespace vocalith {

// A private folder under the temporary folder, removed with everything in it when this goes out of scope.
// Made by mkdtemp, readable by this user alone, so nobody can place files there first.
class ScratchFolder {
public:
    // Throws std::filesystem::filesystem_error when the folder cannot be made.
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vocalith
