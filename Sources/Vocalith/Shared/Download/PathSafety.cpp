/*
 * Checks hub-supplied relative paths one "/"-separated component at a time and joins only those
 * that pass to a local folder; resolve returns nothing for the rest and resolveOrThrow throws
 * UnsafePathError naming the path.
 */
#include "Vocalith/Shared/Download/PathSafety.hpp"

namespace vocalith {

bool PathSafety::isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The <= lets a trailing "/" produce a final empty component: for "a/", after "a" start is 2,
    // the last piece is empty, and the path is rejected.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::filesystem::path> PathSafety::resolve(const std::filesystem::path& folder, std::string_view relative) {
    if (!isSafeRelativePath(relative)) return std::nullopt;
    return folder / std::filesystem::path(std::string(relative));
}

std::filesystem::path PathSafety::resolveOrThrow(const std::filesystem::path& folder, std::string_view relative) {
    auto resolved = resolve(folder, relative);
    if (!resolved) throw UnsafePathError(std::string(relative));
    return *resolved;
}

}  // namespace vocalith
