#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Vocalith/Shared/Download/FileError.hpp"
#include "Vocalith/Shared/Download/RemoteFile.hpp"

namespace vocalith {

// Compiled models and loose files found in a repository folder that carries no revision marker, as
// "/"-separated paths relative to the folder. The empty bundle stands for the folder itself.
struct LegacyCacheContents {
    std::set<std::string> bundles;
    std::set<std::string> files;

    bool operator==(const LegacyCacheContents&) const = default;
};

// The rules of the local model cache: one folder per repository, a revision marker for pinned
// revisions, adoption of unmarked folders by content, presence and layout checks, and purging.
// All operations are synchronous and take no lock; callers must not work on one folder concurrently.
class ModelCache {
  public:
    using NameSet = std::unordered_set<std::string>;

    static constexpr std::string_view revisionMarkerName = ".vocalith-revision";
    // The file whose presence marks a compiled model folder as complete.
    static constexpr std::string_view compiledModelDataFile = "model.json";
    // The compiled model's program, the other file its load reads.
    static constexpr std::string_view compiledModelProgramFile = "model.pt";

    ModelCache() = delete;

    // Whether the folder holds `revision`: its marker names it, or there is no readable marker and the
    // revision is "main". A marker that is not UTF-8 never matches.
    static bool holdsRevision(const std::filesystem::path& repoFolder, std::string_view revision);
    // The marker's bytes, or nothing when it cannot be read.
    static std::optional<std::string> readRevisionMarker(const std::filesystem::path& repoFolder);
    // Trimmed text of marker bytes, or nothing when they are not UTF-8.
    static std::optional<std::string> decodeRevisionMarker(const std::string& bytes);

    static std::optional<LegacyCacheContents> legacyCacheContents(const std::filesystem::path& repoFolder,
                                                                  std::string_view revision);
    static void adoptLegacyCache(const std::filesystem::path& repoFolder, std::string_view revision,
                                 const std::vector<RemoteFile>& files,
                                 const std::optional<std::string>& subPath);
    static void prepareForDownload(const std::filesystem::path& repoFolder, std::string_view revision);

    // Names (relative to the folder) with nothing at their path, ascending.
    static std::vector<std::string> missingModels(const std::filesystem::path& repoFolder,
                                                  const NameSet& models);
    // Names that are not complete (see isComplete), ascending.
    static std::vector<std::string> incompleteFiles(const std::filesystem::path& repoFolder,
                                                    const NameSet& requiredFiles);
    // The one test of whether a name is there to load, for loads and presence checks alike: a compiled
    // model (".mlmodelc") passes validateCompiledModelLayout, anything else exists.
    static bool isComplete(const std::filesystem::path& repoFolder, const std::string& name);
    // What keeps a compiled model folder from loading, as the error its load throws; nothing when it is a
    // folder holding a non-empty model.json and model.pt. A missing one whose partial copy is there is
    // named as an unfinished download; partial copies beside whole files are leftovers and block nothing.
    // Never logs.
    static std::optional<FileError> compiledModelFault(const std::filesystem::path& modelFolder,
                                                       const std::string& name);
    // A download keeps every file that exists, so a model.json or model.pt of a model that is not
    // complete (an empty one, or one beside a missing partner: either may be a cut-off copy) would stay for
    // good: they are removed, links not followed, so that the download fetches the model whole. Partial
    // transfers stay, to be resumed. A complete model is left alone.
    static void dropUnfinishedModelFiles(const std::filesystem::path& modelFolder) noexcept;
    // Throws DownloadError::modelNotFound naming the smallest missing name.
    static void verifyModelsPresent(const std::filesystem::path& repoFolder, const NameSet& models);
    // Throws compiledModelFault's error, logging a missing or empty file.
    static void validateCompiledModelLayout(const std::filesystem::path& modelFolder,
                                            const std::string& name);
    // "path (local/listed bytes)" for each listed file of known size that is shorter locally, ascending.
    static std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                                    const std::filesystem::path& repoFolder,
                                                    const std::optional<std::string>& subPath);
    // Creates the folder with its parents. A plain file in the way is never removed (it may not be
    // ours): that is a FileError naming the blocking path.
    static void createDirectoryRobustly(const std::filesystem::path& folder);
    // Deletes the folder with everything in it; failures are only logged.
    static void purgeCorruptedCache(const std::filesystem::path& repoFolder) noexcept;

    // True when the error means that no such file exists, looking through chains of causes.
    static bool isMissingFile(const std::exception& error);
    static bool isMissingFile(const std::exception_ptr& error);

    // The path of a listed file inside the repository folder: without the sub-path prefix when it has one.
    static std::string relativePath(const std::string& listedPath, const std::optional<std::string>& subPath);

    // Whether the local file is the listed one: a regular file of the listed size whose digest is the
    // listed SHA-256 (large-file storage) or git blob id. A file the listing gives no identity for never
    // matches. Throws filesystem_error when the file cannot be read.
    static bool hasMatchingContent(const RemoteFile& file, const std::filesystem::path& localPath);

  private:
    static void writeRevisionMarker(const std::filesystem::path& repoFolder, std::string_view revision);
};

}  // namespace vocalith
