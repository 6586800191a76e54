#include "QuilletEngine/StagedFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "Platform/System/FileNameLimit.hpp"

namespace quillet {

namespace {

[[noreturn]] void throwErrno(int error) {
    throw std::system_error(error, std::generic_category());
}

// The mode an ordinary new file gets; mkstemp's own is owner-only.
mode_t creationMode() {
    static const mode_t mode = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("Umask:"))
                return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
        }
        return static_cast<mode_t>(0644);
    }();
    return mode;
}

enum NotRegularFileKind { notRegular = 1, symbolicLink = 2 };

class NotRegularFileCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "staged file"; }
    std::string message(int kind) const override {
        return kind == symbolicLink ? "Is a symbolic link" : "Not a regular file";
    }
};

const NotRegularFileCategory& notRegularFileCategory() {
    static const NotRegularFileCategory category;
    return category;
}

// What stands at `path`, when something does; a folder or anything but a regular file is refused. A
// link is refused too: the rename would replace the link itself (as root, even /dev/stdout), not what
// it points to.
std::optional<struct stat> replaceable(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) throw std::system_error(symbolicLink, notRegularFileCategory());
    if (S_ISDIR(info.st_mode)) throwErrno(EISDIR);
    if (!S_ISREG(info.st_mode)) throw std::system_error(StagedFile::notRegularFile());
    return info;
}

}  // namespace

std::error_code StagedFile::notRegularFile() {
    return {notRegular, notRegularFileCategory()};
}

StagedFile::StagedFile(std::filesystem::path destination, Replace replace)
    : destination_(std::move(destination)), replace_(replace) {
    // Refused before anything is made, so a long write is not wasted on it.
    if (replaceable(destination_) && replace_ == Replace::never) throwErrno(EEXIST);
    const std::filesystem::path folder = destination_.has_parent_path() ? destination_.parent_path() : ".";
    const std::string extension = destination_.extension().string();
    // A destination name near the limit still gets a temporary name the system takes.
    std::string pattern = (folder / platform::system::fittedFileName(".", destination_.stem().string(),
                                                                     ".tmp-XXXXXX" + extension))
                              .string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemps(buffer.data(), static_cast<int>(extension.size()));
    if (fd < 0) throwErrno(errno);
    fd_ = fd;
    temporary_ = buffer.data();
    cleanup_.emplace(temporary_);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    fchmod(fd_, creationMode());
}

StagedFile::~StagedFile() {
    closeDescriptor();
    if (!committed_) ::unlink(temporary_.c_str());
    cleanup_.reset();
}

void StagedFile::writeAll(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno);
        }
        if (written == 0) throwErrno(EIO);
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void StagedFile::closeDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void StagedFile::commit() {
    const auto existing = replaceable(destination_);
    if (existing && replace_ == Replace::never) throwErrno(EEXIST);
    // The name may have been swapped for a link or a FIFO in a folder others can write, so what is
    // about to take the destination's place is reached through a descriptor (a writer that works by
    // name has left ours closed) and must be the plain file written here: one link and still at the
    // name. Owner and mode are then set through the descriptor, never through a name.
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) fd = ::open(temporary_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throwErrno(errno);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(temporary_.c_str(), &named) != 0) throwErrno(errno);
    if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        throw std::system_error(notRegularFile());
    }
    if (existing) {
        // Owner first: changing it may clear the set-id bits that the mode then restores. Only a
        // privileged process may give a file away, so a failure there is expected and harmless.
        if (::fchown(fd, existing->st_uid, existing->st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), existing->st_gid) != 0) {
        }
        if (::fchmod(fd, existing->st_mode & 07777) != 0) throwErrno(errno);
    }
    if (::fsync(fd) != 0 && errno != EINVAL) throwErrno(errno);
    closer.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) throwErrno(errno);
    if (replace_ == Replace::never) {
        // A file system without the flag gets the check just made above instead.
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) !=
                0 &&
            (errno != EINVAL || ::rename(temporary_.c_str(), destination_.c_str()) != 0)) {
            throwErrno(errno);
        }
    } else if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        throwErrno(errno);
    }
    committed_ = true;
    cleanup_.reset();
}

}  // namespace quillet
