#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vocalith {

namespace {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return std::filesystem::current_path();
}

}  // namespace

std::filesystem::path TtsCacheDirectory::ensure() {
    const std::filesystem::path root = homeDirectory() / ".cache" / "vocalith";
    std::error_code error;
    // Existence only: whatever kind of entry sits there, the callers' own reads report it.
    if (std::filesystem::exists(std::filesystem::symlink_status(root, error))) return root;
    // Two first callers may race; a folder that appeared meanwhile is success.
    std::filesystem::create_directories(root, error);
    if (error && !std::filesystem::is_directory(root)) throw std::filesystem::filesystem_error("ensure", root, error);
    return root;
}

}  // namespace vocalith
