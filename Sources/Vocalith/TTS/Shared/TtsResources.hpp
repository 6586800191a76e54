#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// The library's resource files (data the synthesis front-ends ship with). A program finds them in
// "Resources" beside it or in "../share/vocalith" from it; test and benchmark programs also look in the
// build folder's "Resources", where the build puts them.
class TtsResources {
  public:
    TtsResources() = delete;

    static std::vector<std::filesystem::path> searchFolders();
    static std::optional<std::filesystem::path> locate(const std::string& fileName);
    static std::optional<std::filesystem::path> locate(const std::string& fileName,
                                                       const std::vector<std::filesystem::path>& folders);
};

}  // namespace vocalith
