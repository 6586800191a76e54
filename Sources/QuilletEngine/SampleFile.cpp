#include "QuilletEngine/SampleFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Platform/System/UnnamedFile.hpp"
#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/EngineError.hpp"

namespace quillet {

namespace {

std::filesystem::path temporaryFolder() {
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir) return dir;
    return "/tmp";
}

}  // namespace

SampleFile::SampleFile() {
    fd_ = platform::system::openUnnamedFile(temporaryFolder());
    if (fd_ >= 0) return;
    // A file system without unnamed files: the name goes at once.
    std::string pattern = (temporaryFolder() / "quillet-samples-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd_ < 0) throw EngineError::processingFailed("Could not make a temporary audio file");
    ::unlink(buffer.data());
}

SampleFile::~SampleFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<SampleFile> SampleFile::decoding(const std::filesystem::path& url) {
    auto file = std::make_shared<SampleFile>();
    Audio::forEachBlock(url, [&](std::span<const float> block) { file->append(block); });
    return file;
}

void SampleFile::append(std::span<const float> samples) {
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    const std::size_t size = samples.size_bytes();
    const off_t base = static_cast<off_t>(sampleCount_) * 4;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_, bytes + done, size - done, base + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) {
            throw EngineError::processingFailed(std::string("Could not write temporary audio: ") +
                                                std::strerror(n == 0 ? EIO : errno));
        }
        done += static_cast<std::size_t>(n);
    }
    sampleCount_ += static_cast<std::int64_t>(samples.size());
}

void SampleFile::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    const std::int64_t n = std::min(count, sampleCount_ - std::min(start, sampleCount_));
    if (n < 1) return;
    auto* bytes = reinterpret_cast<char*>(destination);
    const std::size_t size = static_cast<std::size_t>(n) * 4;
    const off_t base = static_cast<off_t>(start) * 4;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd_, bytes + done, size - done, base + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 1) {
            throw EngineError::processingFailed(std::string("Could not read temporary audio: ") +
                                                std::strerror(got == 0 ? EIO : errno));
        }
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace quillet
