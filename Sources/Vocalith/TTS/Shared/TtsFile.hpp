#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vocalith {

// Whole-file reads of the data files the synthesis front-ends load.
class TtsFile {
  public:
    TtsFile() = delete;

    // The file's bytes. Throws std::filesystem::filesystem_error with the system's error: a folder is
    // EISDIR (a stream would read it as empty), and more than maxBytes is EFBIG (a stream would read an
    // endless device until memory ran out).
    static std::string readAll(const std::filesystem::path& path, size_t maxBytes);
};

}  // namespace vocalith
