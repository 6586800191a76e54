/*
 * Filesystem and logging helpers shared by the Kokoro download code.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneDownloadSupport.hpp"

namespace vocalith::kokoroane_download {

namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger instance(AppLogger::defaultSubsystem(), "KokoroAneResourceDownloader");
    return instance;
}

bool entryExists(const fs::path& path) {
    std::error_code error;
    // symlink_status examines the entry itself, so a dangling link counts as present; an error
    // reading it counts as absent.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// An empty name set counts as all present.
bool allPresent(const fs::path& folder, const std::unordered_set<std::string>& names) {
    for (const std::string& name : names)
        if (!entryExists(folder / name)) return false;
    return true;
}

}  // namespace vocalith::kokoroane_download
