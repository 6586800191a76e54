/*
 * Manages the local folder a repository downloads into. A revision marker file records which
 * revision the folder holds, and no marker means "main". prepareForDownload keeps a folder already
 * marked with the wanted revision and wipes any other. adoptLegacyCache turns an unmarked folder
 * into a marked one: it keeps files whose size and hash match the listing, deletes everything
 * else, and writes the marker last. The remaining methods check whether required files and
 * compiled model bundles are complete, report files smaller than listed, create folders, purge a
 * cache, and classify missing-file errors.
 */
#include "Vocalith/Shared/Download/ModelCache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

#include "Platform/Crypto/Digest.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/FileError.hpp"
#include "Vocalith/Shared/Download/PathSafety.hpp"
#include "Vocalith/Shared/Download/Utf8Text.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace {

const AppLogger& modelCacheLogger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

constexpr std::size_t hashChunkSize = 1048576;
// Empty text passes, so callers check the length separately.
bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lowercases ASCII letters only; every other byte is left as it is.
std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A missing path or a non-directory parent does not throw. The returned status then names no
// regular file, which is all that callers test.
fs::file_status statusIfPresent(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw fs::filesystem_error("Cannot read attributes", path, ec);
    }
    return status;
}

// A dangling link or any error counts as absent.
bool existsFollowingLinks(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Nonexistent paths are ignored; any other failure throws with the path attached.
void removeIgnoringMissing(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("Cannot remove", path, ec);
    }
}

// Streams the file through the digest, `prefix` first. Nothing when the file vanished; other read
// failures throw.
std::optional<std::string> hashFile(const fs::path& path, platform::crypto::Digest::Algorithm algorithm,
                                    std::string_view prefix) {
    // ENOENT means the file vanished after its size was read, which the caller treats as no match.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        throw fs::filesystem_error("Cannot open for hashing", path,
                                   std::error_code(error, std::generic_category()));
    }
    // Closes the descriptor on every exit, including the throws from read.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    platform::crypto::Digest digest(algorithm);
    digest.update(prefix);
    std::vector<char> buffer(hashChunkSize);
    while (true) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // An interrupted read is retried rather than treated as a failure.
            if (errno == EINTR) continue;
            throw fs::filesystem_error("Cannot read for hashing", path,
                                       std::error_code(errno, std::generic_category()));
        }
        if (count == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(count));
    }
    return platform::crypto::hexString(digest.finalize());
}

// "a/b/X.mlmodelc/c/d" -> "a/b/X.mlmodelc"; nothing when no part is a compiled model.
std::optional<std::string> bundleOf(std::string_view relative) {
    std::string joined;
    std::size_t start = 0;
    // Using <= lets the last component, which has no trailing slash, be examined. After it, start
    // becomes size + 1 and the loop ends.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        // Empty components are skipped, so "a//Y.mlmodelc/z" gives "a/Y.mlmodelc". The first
        // component ending in .mlmodelc wins.
        if (!part.empty()) {
            if (!joined.empty()) joined += '/';
            joined += part;
            if (part.ends_with(".mlmodelc")) return joined;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::string ModelCache::relativePath(const std::string& listedPath,
                                     const std::optional<std::string>& subPath) {
    // With subPath "models", "models/a.bin" becomes "a.bin". "modelsX/a" and "models" itself stay
    // unchanged.
    if (subPath && listedPath.starts_with(*subPath + "/")) return listedPath.substr(subPath->size() + 1);
    return listedPath;
}

std::optional<std::string> ModelCache::readRevisionMarker(const fs::path& repoFolder) {
    std::ifstream in(repoFolder / revisionMarkerName, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read failure partway through counts as no marker rather than a partial one.
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<std::string> ModelCache::decodeRevisionMarker(const std::string& bytes) {
    const auto text = Utf8Text::decode(bytes, /*strict=*/true);
    if (!text) return std::nullopt;
    // Trimming undoes the newline that writeRevisionMarker appends, so "v1\n" reads back as "v1".
    return Utf8Text::encode(Utf8Text::trimmed(*text, &Utf8Text::isWhitespaceOrNewline));
}

bool ModelCache::holdsRevision(const fs::path& repoFolder, std::string_view revision) {
    const auto bytes = readRevisionMarker(repoFolder);
    // An absent marker means the folder holds "main". A marker that is not strict UTF-8 matches no
    // revision.
    if (!bytes) return revision == "main";
    const auto text = decodeRevisionMarker(*bytes);
    return text && *text == revision;
}

void ModelCache::writeRevisionMarker(const fs::path& repoFolder, std::string_view revision) {
    const fs::path marker = repoFolder / revisionMarkerName;
    try {
        AtomicFile::write(marker, std::string(revision) + "\n");
    } catch (const fs::filesystem_error& error) {
        // The system's own reason (a full disk, a read-only folder), not a generic one.
        throw fs::filesystem_error("Cannot write revision marker", marker, error.code());
    }
}

std::optional<LegacyCacheContents> ModelCache::legacyCacheContents(const fs::path& repoFolder,
                                                                   std::string_view revision) {
    // Nothing to adopt for "main", for a folder that already has a marker entry of any type, even
    // a dangling link, or for a path that is not a directory.
    if (revision == "main") return std::nullopt;
    if (fs::symlink_status(repoFolder / revisionMarkerName).type() != fs::file_type::not_found)
        return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(repoFolder, ec)) return std::nullopt;

    // The walk runs from the resolved folder, so the entries' relative paths are computed against
    // the same root the iterator yields.
    const fs::path root = fs::canonical(repoFolder);
    LegacyCacheContents contents;
    // The empty name marks the whole folder as one bundle.
    if (root.extension() == ".mlmodelc") contents.bundles.insert("");

    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened yields what was gathered so far, at most the empty bundle
    // name.
    if (ec) return contents;
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        // Relative to the resolved root, without following the entry's own link: a link never leads
        // adoption outside the folder.
        const std::string relative = entry.lexically_relative(root).generic_string();
        if (it.depth() == 0 && relative.starts_with(".repair-")) {
            // The staging folder of an unfinished repair: nothing in it is the model's.
            it.disable_recursion_pending();
        } else if (entry.extension() == ".mlmodelc") {
            // A bundle is recorded as a whole and not entered; its inner files are judged with it.
            contents.bundles.insert(relative);
            it.disable_recursion_pending();
        } else if (!relative.ends_with(".partial") && !relative.ends_with(".partial.etag")) {
            const auto status = statusIfPresent(entry);
            // symlink_status is used, so links are never recorded as files and adoption never
            // deletes them.
            if (status.type() == fs::file_type::regular) contents.files.insert(relative);
        }
        it.increment(ec);
        // An iteration error ends the walk with what was gathered so far.
        if (ec) break;
    }
    return contents;
}

bool ModelCache::hasMatchingContent(const RemoteFile& file, const fs::path& localPath) {
    if (!file.contentID) return false;
    const auto status = statusIfPresent(localPath);
    if (status.type() != fs::file_type::regular) return false;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(localPath, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return false;
        throw fs::filesystem_error("Cannot read size", localPath, ec);
    }
    // A listed size of -1 means unknown and skips this check; the hash decides alone.
    if (file.size >= 0 && static_cast<std::uintmax_t>(file.size) != size) return false;

    const bool gitBlob = file.contentID->kind() == RemoteFile::ContentID::Kind::gitBlobSHA1;
    const std::string expected = lowercased(file.contentID->value());
    // The expected value must be 40 hex digits for SHA-1 or 64 for SHA-256. Anything else counts
    // as no match rather than an error.
    if (expected.size() != (gitBlob ? 40u : 64u) || !isLowerHex(expected)) return false;

    using Algorithm = platform::crypto::Digest::Algorithm;
    std::string header;
    if (gitBlob) {
        // Git hashes a blob as "blob <size>\0" followed by the bytes, so the local size goes into
        // the header.
        header = "blob " + std::to_string(size);
        header.push_back('\0');
    }
    const auto digest = hashFile(localPath, gitBlob ? Algorithm::sha1 : Algorithm::sha256, header);
    return digest && *digest == expected;
}

void ModelCache::adoptLegacyCache(const fs::path& repoFolder, std::string_view revision,
                                  const std::vector<RemoteFile>& files,
                                  const std::optional<std::string>& subPath) {
    const auto legacy = legacyCacheContents(repoFolder, revision);
    if (!legacy) return;

    // When the folder is itself a bundle, every file belongs to the bundle named "", and
    // condemning that bundle removes the whole folder.
    const bool folderIsBundle = repoFolder.extension() == ".mlmodelc";
    std::set<std::string> expectedBundles;
    std::set<std::string> expectedPaths;
    std::set<std::string> condemnedBundles;
    std::set<fs::path> filesToDelete;
    std::vector<std::pair<fs::path, std::optional<std::string>>> keptFiles;

    for (const RemoteFile& file : files) {
        const std::string relative = relativePath(file.path, subPath);
        // A listing is not trusted: a path that could leave the folder is neither compared nor deleted.
        if (!PathSafety::isSafeRelativePath(relative)) continue;
        const std::optional<std::string> bundle =
            folderIsBundle ? std::optional<std::string>("") : bundleOf(relative);
        if (bundle) expectedBundles.insert(*bundle);
        expectedPaths.insert(relative);
        const fs::path local = repoFolder / relative;
        // A bundle is all or nothing: a single listed file in it that does not match condemns the
        // whole bundle.
        if (hasMatchingContent(file, local)) {
            keptFiles.emplace_back(local, bundle);
        } else if (bundle) {
            condemnedBundles.insert(*bundle);
        } else {
            filesToDelete.insert(local);
        }
    }
    // Bundles and files on disk that the listing does not name are removed too.
    for (const auto& bundle : legacy->bundles) {
        if (!expectedBundles.count(bundle)) condemnedBundles.insert(bundle);
    }
    for (const auto& file : legacy->files) {
        if (!expectedPaths.count(file)) filesToDelete.insert(repoFolder / file);
    }

    std::vector<fs::path> deletions;
    for (const auto& bundle : condemnedBundles)
        deletions.push_back(bundle.empty() ? repoFolder : repoFolder / bundle);
    for (const auto& file : filesToDelete) deletions.push_back(file);
    // A deleted file's leftover partial download and its validator file go with it.
    for (const auto& file : filesToDelete) {
        deletions.push_back(FileDownloader::partialFile(file));
        deletions.push_back(FileDownloader::validatorFile(FileDownloader::partialFile(file)));
    }
    for (const auto& [file, bundle] : keptFiles) {
        // Stale partials beside kept files are removed, except inside a condemned bundle whose
        // folder is already being deleted.
        if (bundle && condemnedBundles.count(*bundle)) continue;
        deletions.push_back(FileDownloader::partialFile(file));
        deletions.push_back(FileDownloader::validatorFile(FileDownloader::partialFile(file)));
    }
    // Every deletion happens before the marker is written. If one throws, the folder stays
    // unmarked, and the next call runs the adoption again.
    for (const auto& path : deletions) removeIgnoringMissing(path);

    // Recreates the folder in case a condemned "" bundle removed it.
    fs::create_directories(repoFolder);
    writeRevisionMarker(repoFolder, revision);
}

void ModelCache::prepareForDownload(const fs::path& repoFolder, std::string_view revision) {
    // A folder that adoptLegacyCache has just marked passes here and keeps its contents.
    if (holdsRevision(repoFolder, revision)) {
        fs::create_directories(repoFolder);
        return;
    }
    // Anything at the path, whether a folder, a file or a link, is removed before the folder is
    // recreated empty.
    if (fs::symlink_status(repoFolder).type() != fs::file_type::not_found) fs::remove_all(repoFolder);
    fs::create_directories(repoFolder);
    // "main" gets no marker, because a missing marker already means "main".
    if (revision != "main") writeRevisionMarker(repoFolder, revision);
}

std::vector<std::string> ModelCache::missingModels(const fs::path& repoFolder, const NameSet& models) {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        if (!existsFollowingLinks(repoFolder / name)) missing.push_back(name);
    }
    // Sorted so that verifyModelsPresent reports the alphabetically first missing name.
    std::sort(missing.begin(), missing.end());
    return missing;
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& repoFolder,
                                                     const NameSet& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        if (!isComplete(repoFolder, name)) incomplete.push_back(name);
    }
    std::sort(incomplete.begin(), incomplete.end());
    return incomplete;
}

bool ModelCache::isComplete(const fs::path& repoFolder, const std::string& name) {
    const fs::path path = repoFolder / name;
    // Plain files only need to exist. Names ending in .mlmodelc must also pass the layout check.
    if (!name.ends_with(".mlmodelc")) return existsFollowingLinks(path);
    return !compiledModelFault(path, name);
}

std::optional<FileError> ModelCache::compiledModelFault(const fs::path& modelFolder,
                                                        const std::string& name) {
    std::error_code ec;
    // Follows links, so a link to a bundle folder counts as that folder.
    const auto status = fs::status(modelFolder, ec);
    if (!fs::exists(status))
        return FileError(FileError::Code::fileNoSuchFile, modelFolder, "Model file not found: " + name);
    if (!fs::is_directory(status)) {
        return FileError(FileError::Code::fileReadCorruptFile, modelFolder,
                         "Model path is not a directory: " + name);
    }
    // The two files the load reads, and only they: a partial copy beside a whole file, or of a file the
    // load never reads, blocks nothing. An empty file is what an interrupted copy leaves, never a model.
    for (const std::string_view file : {compiledModelDataFile, compiledModelProgramFile}) {
        const fs::path path = modelFolder / file;
        if (!existsFollowingLinks(path)) {
            std::error_code partialError;
            // A partial file beside the missing file reports the file as unfinished rather than
            // missing.
            const bool unfinished =
                fs::symlink_status(FileDownloader::partialFile(path), partialError).type() !=
                fs::file_type::not_found;
            return FileError(FileError::Code::fileReadCorruptFile, path,
                             (unfinished ? "Unfinished download of " : "Missing ") + std::string(file) +
                                 " in model: " + name);
        }
        std::error_code sizeError;
        const auto size = fs::file_size(path, sizeError);
        // A size that cannot be read is reported the same way as an empty file.
        if (sizeError || size == 0) {
            return FileError(FileError::Code::fileReadCorruptFile, path,
                             "Empty " + std::string(file) + " in model: " + name);
        }
    }
    return std::nullopt;
}

void ModelCache::dropUnfinishedModelFiles(const fs::path& modelFolder) noexcept {
    try {
        // A bundle without a fault is left untouched.
        if (!compiledModelFault(modelFolder, modelFolder.filename().string())) return;
        for (const std::string_view file : {compiledModelDataFile, compiledModelProgramFile}) {
            const fs::path path = modelFolder / file;
            std::error_code error;
            // Whenever there is any fault, both load files go if they are regular files, not
            // links, so the next download fetches the pair again.
            if (fs::is_regular_file(fs::symlink_status(path, error))) fs::remove(path, error);
        }
    } catch (...) {
        // Best effort: what stays is fetched again or reported by the load.
    }
}

void ModelCache::verifyModelsPresent(const fs::path& repoFolder, const NameSet& models) {
    const auto missing = missingModels(repoFolder, models);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void ModelCache::validateCompiledModelLayout(const fs::path& modelFolder, const std::string& name) {
    auto fault = compiledModelFault(modelFolder, name);
    // Faults on the folder itself are thrown without being logged; only faults on an inner file
    // are logged.
    if (!fault) return;
    // Logged as "<what> in <name>", the error saying "<what> in model: <name>".
    if (const std::string text = fault->description(), marker = " in model: " + name;
        fault->filePath() != modelFolder && text.ends_with(marker)) {
        modelCacheLogger().error(text.substr(0, text.size() - marker.size()) + " in " + name);
    }
    throw std::move(*fault);
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote,
                                                     const fs::path& repoFolder,
                                                     const std::optional<std::string>& subPath) {
    std::vector<std::string> result;
    for (const RemoteFile& file : remote) {
        // Files of unknown or zero listed size are never reported.
        if (file.size <= 0) continue;
        const std::string relative = relativePath(file.path, subPath);
        std::int64_t localSize = 0;
        // An unsafe path, or a size that cannot be read, counts as 0 local bytes, so the file is
        // reported as undersized. A file larger than listed is never reported.
        if (PathSafety::isSafeRelativePath(relative)) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(repoFolder / relative, ec);
            if (!ec) localSize = static_cast<std::int64_t>(size);
        }
        if (localSize < file.size) {
            result.push_back(relative + " (" + std::to_string(localSize) + "/" + std::to_string(file.size) +
                             " bytes)");
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

void ModelCache::createDirectoryRobustly(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    const fs::path target = fs::absolute(folder);
    fs::path extended = target.root_path();
    // Walks the path from the root. At the first component that is missing, it creates the whole
    // chain at once.
    for (const auto& component : target.relative_path()) {
        if (component.empty()) continue;
        extended /= component;
        const auto status = fs::status(extended, ec);
        if (status.type() == fs::file_type::not_found) {
            fs::create_directories(target);
            return;
        }
        // status follows links, so a link to a folder passes. Any component that is not a
        // directory throws and names where the walk stopped.
        if (!fs::is_directory(status)) {
            throw FileError(
                FileError::Code::fileWriteFileExists, extended,
                "Cannot create folder " + target.string() + ": a file is in the way at " + extended.string());
        }
    }
}

void ModelCache::purgeCorruptedCache(const fs::path& repoFolder) noexcept {
    try {
        std::error_code ec;
        // symlink_status lets a link at the cache path be removed as the link itself.
        const auto status = fs::symlink_status(repoFolder, ec);
        if (status.type() == fs::file_type::not_found) return;
        fs::remove_all(repoFolder, ec);
        if (!ec) {
            modelCacheLogger().info("Successfully deleted corrupted cache at " + repoFolder.string());
            return;
        }
        if (ec == std::errc::no_such_file_or_directory) return;
        // A failure is logged and not thrown; the cache is left for the re-download to overwrite.
        modelCacheLogger().warning("Failed to delete cache: " + ec.message());
        modelCacheLogger().info("Will attempt to overwrite during re-download");
    } catch (...) {
        // Purging is best effort; the caller goes on with what remains.
    }
}

bool ModelCache::isMissingFile(const std::exception& error) {
    if (const auto* domain = dynamic_cast<const DomainError*>(&error)) {
        // Two Cocoa-domain codes and POSIX ENOENT count as missing. Otherwise the underlying error
        // chain is searched recursively.
        if (domain->domain() == FileError::cocoaDomain && (domain->code() == 4 || domain->code() == 260))
            return true;
        if (domain->domain() == FileError::posixDomain && domain->code() == ENOENT) return true;
        return domain->underlying() && isMissingFile(domain->underlying());
    }
    // Also covers std::filesystem::filesystem_error, which derives from std::system_error.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return system->code() == std::errc::no_such_file_or_directory;
    }
    return false;
}

bool ModelCache::isMissingFile(const std::exception_ptr& error) {
    if (!error) return false;
    // Rethrows to inspect the stored exception. An exception that is not a std::exception never
    // counts as missing.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isMissingFile(e);
    } catch (...) {
        return false;
    }
}

}  // namespace vocalith
