/*
 * Reads a whole file through POSIX descriptor calls, growing a string 64 KiB at a time until read
 * returns 0.
 */
#include "Vocalith/TTS/Shared/TtsFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vocalith {

std::string TtsFile::readAll(const std::filesystem::path& path, size_t maxBytes) {
    const auto fail = [&](int code) {
        return std::filesystem::filesystem_error("cannot read", path,
                                                 std::error_code(code, std::generic_category()));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    std::string bytes;
    char buffer[1 << 16];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // A read error keeps its errno, and a chunk that would take the total past maxBytes gives
        // EFBIG. With maxBytes 10, an 11-byte file fails and a 10-byte file is returned. In both
        // failure cases, the descriptor is closed before the throw.
        const int code = count < 0 ? errno : bytes.size() + static_cast<size_t>(count) > maxBytes ? EFBIG : 0;
        if (code != 0) {
            ::close(fd);
            throw fail(code);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return bytes;
}

}  // namespace vocalith
