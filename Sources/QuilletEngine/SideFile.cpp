#include "QuilletEngine/SideFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Vocalith/Shared/AtomicFile.hpp"

namespace quillet {

std::shared_ptr<SideFile> SideFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    return std::make_shared<SideFile>(fd);
}

SideFile::~SideFile() { ::close(fd_); }

void SideFile::appendLine(std::string_view line) const {
    // One buffer, so that the line goes out in as few writes as the system allows.
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line).push_back('\n');
    vocalith::AtomicFile::writeAll(fd_, bytes);
}

}  // namespace quillet
