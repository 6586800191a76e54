#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vocalith {

// Files are written under a temporary name beside their destination and renamed into place, so a reader
// sees either the old file or the whole new one.
class AtomicFile {
  public:
    AtomicFile() = delete;

    // Throws std::filesystem::filesystem_error; the destination is untouched on failure.
    static void write(const std::filesystem::path& destination, std::string_view bytes);
    // Moves `source` onto `destination`, replacing it in one step. Across file systems the bytes are first
    // copied to a temporary sibling of the destination. Throws std::filesystem::filesystem_error.
    static void replace(const std::filesystem::path& source, const std::filesystem::path& destination);
    // An unused name in the destination's folder: ".<name>.<random>.tmp", with <name> shortened where
    // the whole would be too long for the folder.
    static std::filesystem::path temporarySibling(const std::filesystem::path& destination);
    // A random version-4 UUID in its usual textual form.
    static std::string randomUUID();
    // Writes all of `bytes` to `fd`, going on after interruptions and short writes. Returns 0, or the
    // errno of the failure (EIO for a write that made no progress).
    static int writeAll(int fd, std::string_view bytes);
};

}  // namespace vocalith
