#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vocalith {

// Reading the Mandarin asset and lexicon files.
class MandarinFile {
public:
    MandarinFile() = delete;

    // The whole file; throws std::filesystem::filesystem_error when it cannot be read.
    static std::string contents(const std::filesystem::path& file);
    // As contents, and throws std::filesystem::filesystem_error when the bytes are not UTF-8.
    static std::string utf8Contents(const std::filesystem::path& file);
    static bool isValidUtf8(std::string_view bytes);
};

}  // namespace vocalith
