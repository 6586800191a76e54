/*
 * Maps a whole regular file read-only with POSIX calls. The file descriptor is closed once the
 * mapping exists, and the destructor unmaps the memory. Every failure throws a filesystem_error
 * that carries errno.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMappedFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vocalith {

namespace {
[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
    throw std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}
}  // namespace

JapaneseMappedFile::JapaneseMappedFile(const std::filesystem::path& file) {
    // Non-blocking so that a pipe in the file's place is refused below instead of waiting for a writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fail("cannot open", file);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // close may change errno, so errno is saved and restored to report the fstat failure.
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("cannot read", file);
    }
    // A directory is reported as EISDIR and any other non-regular file, such as a pipe, as EINVAL.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        fail("cannot read", file);
    }
    size_ = static_cast<size_t>(info.st_size);
    // A zero-length mmap fails, so an empty file leaves data_ null and bytes() returns an empty
    // span.
    if (size_ > 0) {
        void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            fail("cannot read", file);
        }
        data_ = static_cast<const uint8_t*>(address);
    }
    ::close(fd);
}

JapaneseMappedFile::~JapaneseMappedFile() {
    // data_ is null exactly when nothing was mapped, so an empty file is never unmapped.
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace vocalith
