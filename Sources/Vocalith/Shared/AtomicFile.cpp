/*
 * Writes and replaces files atomically by staging bytes in a uniquely named temporary file in the
 * destination's folder and then renaming it over the destination. write creates the temporary with
 * O_EXCL, fills it through writeAll, closes it and renames it. replace tries a direct rename first
 * and copies through a temporary sibling only when the source lies on another file system. Once a
 * temporary exists, every later failure removes it before throwing a filesystem_error that carries
 * the errno.
 */
#include "Vocalith/Shared/AtomicFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>

#include "Platform/System/FileNameLimit.hpp"

namespace vocalith {

namespace {

// Wraps a raw errno value in a filesystem_error of the generic category, so callers get the same
// exception type that std::filesystem throws.
std::filesystem::filesystem_error fileError(const std::string& what, const std::filesystem::path& path,
                                            int error) {
    return std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

std::string AtomicFile::randomUUID() {
    // The engine and its mutex are shared by all callers. The lock makes the two draws one unit,
    // so concurrent calls cannot interleave their halves.
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::uint64_t high, low;
    {
        std::lock_guard lock(mutex);
        high = engine();
        low = engine();
    }
    // Sets the version nibble (bits 12–15 of the high word, the first digit of the third group) to
    // 4. The next line sets the top two bits of the low word to the 10 variant pattern. The
    // remaining 122 bits stay random.
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    // 36 characters plus the terminator: 8-4-4-4-12 hex digits and four dashes.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

std::filesystem::path AtomicFile::temporarySibling(const std::filesystem::path& destination) {
    // Because the sibling sits in the destination's own folder, the later rename stays within one
    // file system.
    return destination.parent_path() / platform::system::fittedFileName(".", destination.filename().string(),
                                                                        "." + randomUUID() + ".tmp");
}

int AtomicFile::writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short write returns fewer bytes than asked, so the loop resumes from `done` until
        // everything is written.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns zero would loop forever, so it is reported as EIO. A real failure
        // returns errno.
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void AtomicFile::write(const std::filesystem::path& destination, std::string_view bytes) {
    auto temporary = temporarySibling(destination);
    // If the random name collides, O_EXCL makes creation fail instead of reusing an existing file.
    // The 0644 mode is further reduced by the process umask.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw fileError("cannot create temporary file", temporary, errno);
    if (int error = writeAll(fd, bytes); error != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw fileError("cannot write temporary file", temporary, error);
    }
    // close can report deferred write errors, so its result is checked before the file is
    // published.
    if (::close(fd) != 0) {
        // errno is saved first because unlink could overwrite it.
        int error = errno;
        ::unlink(temporary.c_str());
        throw fileError("cannot write temporary file", temporary, error);
    }
    // rename swaps the destination in one step, so the old file stays intact until this point.
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throw fileError("cannot move file into place", destination, error);
    }
}

void AtomicFile::replace(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // A rename on the same file system is already atomic and needs no copy.
    if (::rename(source.c_str(), destination.c_str()) == 0) return;
    // Only EXDEV (different file systems) falls through to copying. Any other rename error is
    // final.
    if (errno != EXDEV) throw fileError("cannot move file into place", destination, errno);
    auto temporary = temporarySibling(destination);
    std::error_code ec;
    // The copy goes to a fresh sibling, so a partial copy is never visible at the destination.
    // copy_file's default refusal to overwrite is met by the random name.
    std::filesystem::copy_file(source, temporary, ec);
    if (ec) {
        std::filesystem::remove(temporary);
        throw std::filesystem::filesystem_error("cannot copy file into place", source, destination, ec);
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throw fileError("cannot move file into place", destination, error);
    }
    // The source is removed only after the destination is in place. A failure here is swallowed
    // through `ec`, which leaves the source behind but the destination complete.
    std::filesystem::remove(source, ec);
}

}  // namespace vocalith
