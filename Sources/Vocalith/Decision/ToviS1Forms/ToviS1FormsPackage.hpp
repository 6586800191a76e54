#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

namespace vocalith {

// A model package ready to compile: in place, or a copy with its symbolic links replaced by what they
// point to when it holds any.
struct ToviS1FormsPackage {
    std::filesystem::path url;
    std::optional<std::filesystem::path> temporaryDirectory;

    // Throws ToviS1FormsError::invalidModel for a link cycle, a link leading outside the package or a
    // package too large to stage, and the file system's errors.
    static ToviS1FormsPackage prepare(const std::filesystem::path& package);
    void cleanup() const;

    // Limits of a staged copy: links can make a small package name the same folders many times over.
    static constexpr int64_t maximumStagedEntries = 10'000;
    static constexpr int64_t maximumStagedBytes = int64_t{8} << 30;
    // Model packages nest a few folders deep; a chain thousands deep costs the square of its depth.
    static constexpr std::size_t maximumStagedDepth = 64;

private:
    struct Budget {
        int64_t entries = 0;
        int64_t bytes = 0;
    };
    static void copyResolvingLinks(const std::filesystem::path& source, const std::filesystem::path& destination,
                                   const std::filesystem::path& root, std::set<std::filesystem::path>& ancestors,
                                   Budget& budget, bool write);
};

}  // namespace vocalith
