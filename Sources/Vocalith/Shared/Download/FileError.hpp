#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Vocalith/Shared/DomainError.hpp"

namespace vocalith {

// A file-system failure that the model cache reports itself, with the path it concerns. Its domain and
// codes are those callers already classify file errors by (see ModelCache::isMissingFile).
class FileError : public DomainError {
public:
    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
    static constexpr const char* posixDomain = "NSPOSIXErrorDomain";

    enum class Code : std::int64_t {
        fileNoSuchFile = 4,
        fileReadCorruptFile = 259,
        fileReadNoSuchFile = 260,
        fileWriteFileExists = 516,
    };

    FileError(Code code, std::filesystem::path filePath, std::string description)
        : DomainError(cocoaDomain, static_cast<std::int64_t>(code), std::move(description)),
          fileCode_(code), filePath_(std::move(filePath)) {}

    Code fileCode() const noexcept { return fileCode_; }
    const std::filesystem::path& filePath() const noexcept { return filePath_; }

private:
    Code fileCode_;
    std::filesystem::path filePath_;
};

}  // namespace vocalith
