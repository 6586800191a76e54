#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith::kokoroane_download {

// The logger every Kokoro download writes through.
const AppLogger& logger();
// Something (file, folder or link) is at the path.
bool entryExists(const std::filesystem::path& path);
bool allPresent(const std::filesystem::path& folder, const std::unordered_set<std::string>& names);

}  // namespace vocalith::kokoroane_download
