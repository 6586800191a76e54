/*
 * Builds the ordered list of folders searched for resource files and returns the first regular
 * file found there.
 */
#include "Vocalith/TTS/Shared/TtsResources.hpp"

#include "Platform/Backend/BackendLibrary.hpp"

namespace vocalith {
namespace fs = std::filesystem;

std::vector<fs::path> TtsResources::searchFolders() {
    std::vector<fs::path> folders;
    std::error_code error;
    // The executable's own path comes from /proc/self/exe; if it cannot be read, only the
    // development backend folders are searched.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        folders.push_back(self.parent_path() / "Resources");
        folders.push_back(self.parent_path().parent_path() / "share" / "vocalith");
    }
    for (const fs::path& folder : platform::developmentBackendFolders())
        folders.push_back(folder / "Resources");
    return folders;
}

std::optional<fs::path> TtsResources::locate(const std::string& fileName) {
    return locate(fileName, searchFolders());
}

std::optional<fs::path> TtsResources::locate(const std::string& fileName,
                                             const std::vector<fs::path>& folders) {
    // Folders are tried in order, so an earlier folder wins; a filesystem error on a candidate
    // counts as absent.
    for (const fs::path& folder : folders) {
        std::error_code error;
        const fs::path candidate = folder / fileName;
        if (fs::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

}  // namespace vocalith
