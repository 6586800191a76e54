/*
 * Reads and checks a bundle's description, and replaces bundle folders and files by writing them
 * under hidden sibling names and then renaming them into place. makeStagingFolder gives a fresh
 * folder, the caller fills it, and installFolder swaps it in. installFolderCopy runs the same
 * sequence, with a recursive copy as the filling step. Sibling names combine the process id with a
 * per-process counter, so concurrent writers do not pick the same temporary.
 */
#include "Platform/ML/BundleFiles.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "Platform/ML/ModelError.hpp"

namespace platform::ml::detail {

namespace fs = std::filesystem;

namespace {

// 16 << 20 = 16,777,216 bytes, checked against the file size before reading, so an oversized
// model.json is never loaded into memory.
constexpr std::uintmax_t kMaxDescriptionBytes = 16u << 20;

[[noreturn]] void ioFailure(const std::string& message) { throw ModelError(ModelError::Kind::io, message); }

// ".<name>.<tag>-<pid>-<n>" beside `path`: hidden, and unique within and across processes.
fs::path hiddenSibling(const fs::path& path, const char* tag) {
    // Shared by every call in the process and atomic, so threads writing beside the same path get
    // distinct names; e.g. "m/enc" in process 1234 gives "m/.enc.tmp-1234-0", then "-1".
    static std::atomic<unsigned> counter{0};
    std::string name(".");
    name.append(path.filename().string()).append(".").append(tag).append("-");
    name.append(std::to_string(::getpid())).append("-").append(std::to_string(counter.fetch_add(1)));
    return path.parent_path() / name;
}

}  // namespace

ModelDescription readBundleDescription(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw ModelError(ModelError::Kind::invalidBundle, "model bundle " + folder.string() + " does not exist");
    }
    const fs::path file = folder / kDescriptionFile;
    const auto size = fs::file_size(file, error);
    if (error) {
        throw ModelError(ModelError::Kind::invalidBundle,
                         "model bundle " + folder.string() + " has no " + kDescriptionFile);
    }
    if (size > kMaxDescriptionBytes) {
        throw ModelError(ModelError::Kind::invalidBundle,
                         "model bundle " + folder.string() + ": " + kDescriptionFile + " is too large");
    }
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof along with fail, so only a failure before the end counts as an
    // io error.
    if (!in.good() && !in.eof()) ioFailure("cannot read " + file.string());
    try {
        return ModelDescription::fromJson(text);
    } catch (const ModelError& failure) {
        // Parse errors keep their message but become invalidBundle, prefixed with the folder;
        // other exception types pass through.
        throw ModelError(ModelError::Kind::invalidBundle, "model bundle " + folder.string() + ": " + failure.what());
    }
}

fs::path makeStagingFolder(const fs::path& destination) {
    const fs::path staging = hiddenSibling(destination, "tmp");
    std::error_code error;
    fs::create_directories(staging, error);
    if (error) ioFailure("cannot create " + staging.string() + ": " + error.message());
    return staging;
}

void installFolder(const fs::path& staging, const fs::path& destination) {
    std::error_code error;
    fs::path previous;
    // symlink_status makes a symlink at the destination count, even a dangling one; the link
    // itself is renamed aside, not its target.
    if (fs::exists(fs::symlink_status(destination, error))) {
        previous = hiddenSibling(destination, "old");
        fs::rename(destination, previous, error);
        if (error) {
            fs::remove_all(staging, error);
            ioFailure("cannot replace " + destination.string() + ": " + error.message());
        }
    }
    fs::rename(staging, destination, error);
    if (error) {
        const std::string reason = error.message();
        // The reason is saved first because these cleanup calls overwrite `error`; the old folder
        // is put back before staging is discarded.
        if (!previous.empty()) fs::rename(previous, destination, error);
        fs::remove_all(staging, error);
        ioFailure("cannot move " + staging.string() + " to " + destination.string() + ": " + reason);
    }
    if (!previous.empty()) fs::remove_all(previous, error);
}

void installFolderCopy(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), error);
    const fs::path staging = makeStagingFolder(destination);
    fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    if (error) {
        const std::string reason = error.message();
        fs::remove_all(staging, error);
        ioFailure("cannot copy " + source.string() + " to " + destination.string() + ": " + reason);
    }
    installFolder(staging, destination);
}

void writeFileAtomically(const fs::path& path, const std::string& contents) {
    const fs::path temporary = hiddenSibling(path, "tmp");
    {
        // The temporary sits in the same folder, so the rename stays on one file system and
        // replaces `path` in one step; this scope closes the stream first.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            ioFailure("cannot write " + path.string());
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, error);
        ioFailure("cannot write " + path.string() + ": " + error.message());
    }
}

}  // namespace platform::ml::detail
