#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Paths that arrive from the hub (listings, manifests) are joined to local folders only through here:
// an absolute path or a ".." component would let a hostile listing write or delete outside the folder.
class PathSafety {
public:
    PathSafety() = delete;

    class UnsafePathError : public vocalith::Error {
    public:
        explicit UnsafePathError(std::string path)
            : vocalith::Error("Refusing unsafe path from the model hub: " + path), path_(std::move(path)) {}
        const std::string& path() const noexcept { return path_; }

    private:
        std::string path_;
    };

    // True for a non-empty "/"-separated relative path whose components are neither empty, "." nor "..",
    // and which holds no NUL byte.
    static bool isSafeRelativePath(std::string_view path);

    // `folder` / `relative`, or absent when `relative` is not safe.
    static std::optional<std::filesystem::path> resolve(const std::filesystem::path& folder, std::string_view relative);
    // As resolve(), but throws UnsafePathError.
    static std::filesystem::path resolveOrThrow(const std::filesystem::path& folder, std::string_view relative);
};

}  // namespace vocalith
