#include "QuilletEngine/TrackWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "QuilletEngine/StagedFile.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"

namespace quillet {

namespace {

void putLE(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Bytes written before a failure (or all of them); errno holds the failure.
std::size_t TrackWriter::writeAt(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write_(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

TrackWriter::TrackWriter(std::string name, std::filesystem::path dir, WriteFunction write)
    : name_(std::move(name)), dir_(std::move(dir)), write_(std::move(write)) {}

TrackWriter::~TrackWriter() {
    if (handle_ >= 0) ::close(handle_);
}

std::array<std::uint8_t, TrackWriter::headerSize> TrackWriter::header(std::uint32_t dataBytes) {
    std::array<std::uint8_t, headerSize> h{};
    std::memcpy(&h[0], "RIFF", 4);
    putLE(&h[4], dataBytes + 36, 4);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    putLE(&h[16], 16, 4);
    putLE(&h[20], 1, 2);
    putLE(&h[22], 1, 2);
    putLE(&h[24], 16000, 4);
    putLE(&h[28], 32000, 4);
    putLE(&h[32], 2, 2);
    putLE(&h[34], 16, 2);
    std::memcpy(&h[36], "data", 4);
    putLE(&h[40], dataBytes, 4);
    return h;
}

std::int16_t TrackWriter::pcm16(float sample) {
    return vocalith::AudioWAV::pcm16(sample);
}

std::optional<std::string> TrackWriter::takeFailureLocked() {
    if (!failure_ || failureReported_) return std::nullopt;
    failureReported_ = true;
    return failure_;
}

void TrackWriter::recordFailureLocked(const std::string& what, int error) {
    if (!failure_) failure_ = "Track " + name_ + ": " + what + ": " + std::strerror(error);
}

void TrackWriter::loseLocked(std::int64_t count) {
    if (count <= 0) return;
    lostSamples_ += count;
    if (!gaps_.empty() && gaps_.back().at == storedSamples_) {
        gaps_.back().count += count;
    } else {
        gaps_.push_back({storedSamples_, count});
    }
}

void TrackWriter::closeChunkLocked() {
    if (handle_ < 0) return;
    const auto h = header(static_cast<std::uint32_t>(chunkSamples_ * 2));
    if (writeAt(handle_, h.data(), h.size(), 0) != h.size()) {
        recordFailureLocked("could not finish " + chunks_.back().filename().string(), errno);
    }
    ::close(handle_);
    handle_ = -1;
}

void TrackWriter::updateSizesLocked(std::int64_t samples) {
    // Both sizes go in one write (the fields between them are written again unchanged): a kill between
    // two writes left them disagreeing.
    const auto h = header(static_cast<std::uint32_t>(samples * 2));
    writeAt(handle_, h.data() + 4, 40, 4);
}

int TrackWriter::openUnnamedLocked(std::filesystem::path& temporary) const {
    temporary.clear();
    // Linked in through /proc; without it the file needs a name of its own.
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // Not every file system makes unnamed files.
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld-%lld-%d.tmp", static_cast<long>(::getpid()),
                      static_cast<long long>(chunkIndex_ + 1), attempt);
        temporary = dir_ / ("." + name_ + suffix);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void TrackWriter::rotateLocked() {
    closeChunkLocked();
    chunkSamples_ = 0;
    const auto chunkPath = [&](std::int64_t number) {
        char fileName[64];
        std::snprintf(fileName, sizeof fileName, "-%04lld.wav", static_cast<long long>(number));
        return dir_ / (name_ + fileName);
    };
    // A chunk that could not be made leaves no file behind, and the next try reuses its number.
    std::filesystem::path path = chunkPath(chunkIndex_ + 1);
    // Until the next try, samples are dropped as lost rather than spent on a disk that refuses them.
    const auto failed = [&](const std::string& what, int error) {
        recordFailureLocked(what + " " + path.filename().string(), error);
        retryIn_ = retryAfter;
    };
    // The file gets its header before its name, so that no reader (and no recording that is killed)
    // ever finds a chunk without one.
    std::filesystem::path temporary;
    const int fd = openUnnamedLocked(temporary);
    if (fd < 0) {
        failed("could not create", errno);
        return;
    }
    const auto discard = [&] {
        const int error = errno;
        ::close(fd);
        if (!temporary.empty()) ::unlink(temporary.c_str());
        errno = error;
    };
    const auto h = header(0);
    if (writeAt(fd, h.data(), h.size(), 0) != h.size()) {
        // A full disk still lets files be created; an empty one is no chunk.
        failed("could not write", errno);
        discard();
        return;
    }
    // Never over a file this run did not make (it may hold another recording's only copy): a number
    // that is taken is passed over.
    bool placed = false;
    for (std::int64_t number = chunkIndex_ + 1; !placed && number <= chunkIndex_ + maxTakenChunkNames;
         ++number) {
        path = chunkPath(number);
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        placed = (temporary.empty() ? ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                                    : ::link(temporary.c_str(), path.c_str())) == 0;
        if (placed)
            chunkIndex_ = number;
        else if (errno != EEXIST)
            break;
    }
    if (!placed) {
        failed("could not create", errno);
        discard();
        return;
    }
    if (!temporary.empty()) ::unlink(temporary.c_str());
    chunks_.push_back(path);
    handle_ = fd;
}

void TrackWriter::writeLocked(std::span<const float> samples) {
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;
    while (taken < samples.size()) {
        if (handle_ < 0 ? retryIn_ <= 0 : chunkSamples_ >= chunkLimit) rotateLocked();
        if (handle_ < 0) {
            const auto k = std::min<std::size_t>(static_cast<std::size_t>(retryIn_), samples.size() - taken);
            loseLocked(static_cast<std::int64_t>(k));
            totalSamples_ += static_cast<std::int64_t>(k);
            retryIn_ -= static_cast<std::int64_t>(k);
            taken += k;
            continue;
        }
        const std::size_t k = std::min<std::size_t>(
            static_cast<std::size_t>(std::min(chunkLimit - chunkSamples_, sizesLagLimit)),
            samples.size() - taken);
        bytes.resize(k * 2);
        for (std::size_t i = 0; i < k; ++i) {
            const auto value = static_cast<std::uint16_t>(pcm16(samples[taken + i]));
            bytes[2 * i] = static_cast<std::uint8_t>(value);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
        }
        const off_t offset = static_cast<off_t>(headerSize) + static_cast<off_t>(chunkSamples_) * 2;
        // The samples first, then the sizes that count them: a reader always finds a whole WAV file,
        // whose header may leave out the last step while it lands (or after a crash between the two).
        // Sizes ahead of the samples would make it a truncated file, which a strict reader refuses
        // whole. Sizes that could not be moved do not cost the samples: the close puts them right, and
        // the join goes by the chunk's length.
        const std::size_t written = writeAt(handle_, bytes.data(), bytes.size(), offset) / 2;
        // Kept before the sizes are updated, whose writes may fail for a reason of their own.
        const int writeError = errno;
        chunkSamples_ += static_cast<std::int64_t>(written);
        storedSamples_ += static_cast<std::int64_t>(written);
        totalSamples_ += static_cast<std::int64_t>(k);
        taken += k;
        if (written > 0) updateSizesLocked(chunkSamples_);
        if (written < k) {
            recordFailureLocked("could not write " + chunks_.back().filename().string(), writeError);
            loseLocked(static_cast<std::int64_t>(k - written));
            retryIn_ = retryAfter;
            if (chunkSamples_ == 0) {
                // A disk that still takes a new file's header but no samples: the chunk is no chunk.
                ::close(handle_);
                handle_ = -1;
                ::unlink(chunks_.back().c_str());
                chunks_.pop_back();
                --chunkIndex_;
            } else {
                // Drop a stray odd byte so the chunk holds exactly the samples stored, and close it so
                // that the next samples go to a fresh one.
                if (::ftruncate(handle_, offset + static_cast<off_t>(written) * 2) != 0) {
                }
                closeChunkLocked();
            }
        }
    }
}

std::filesystem::path TrackWriter::finish() {
    std::lock_guard guard(lock_);
    closeChunkLocked();

    std::uint64_t dataBytes = 0;
    for (const auto& chunk : chunks_) {
        struct stat info {};
        if (::stat(chunk.c_str(), &info) != 0) throwErrno("Could not read " + chunk.string());
        if (info.st_size > static_cast<off_t>(headerSize))
            dataBytes += (info.st_size - headerSize) & ~std::uint64_t{1};
    }
    for (const Gap& gap : gaps_) dataBytes += static_cast<std::uint64_t>(gap.count) * 2;
    if (dataBytes > maxDataBytes) {
        throw std::length_error("Track " + name_ + " holds " + std::to_string(dataBytes / 2) +
                                " samples, more than one WAV file can describe; its chunks are kept in " +
                                dir_.string());
    }

    const std::filesystem::path finished = dir_ / (name_ + ".wav");
    StagedFile out(finished, StagedFile::Replace::never);
    const auto provisional = header(static_cast<std::uint32_t>(dataBytes));
    out.writeAll(provisional.data(), provisional.size());
    std::vector<char> buffer(1 << 20);
    std::uint64_t joined = 0;  // bytes of the finished file's data, silence included
    std::uint64_t stored = 0;  // of them, bytes that came from the chunks
    std::size_t nextGap = 0;
    const auto silenceDue = [&](bool all) {
        while (nextGap < gaps_.size() &&
               (all || static_cast<std::uint64_t>(gaps_[nextGap].at) * 2 <= stored)) {
            std::uint64_t left = static_cast<std::uint64_t>(gaps_[nextGap].count) * 2;
            std::fill(buffer.begin(), buffer.end(), 0);
            while (left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
                out.writeAll(buffer.data(), n);
                left -= n;
                joined += n;
            }
            ++nextGap;
        }
    };
    for (const auto& chunk : chunks_) {
        const int fd = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throwErrno("Could not read " + chunk.string());
        struct stat info {};
        ::fstat(fd, &info);
        std::uint64_t remaining = info.st_size > static_cast<off_t>(headerSize)
                                      ? (info.st_size - headerSize) & ~std::uint64_t{1}
                                      : 0;
        off_t offset = static_cast<off_t>(headerSize);
        try {
            while (remaining > 0) {
                silenceDue(false);
                std::uint64_t piece = std::min<std::uint64_t>(buffer.size(), remaining);
                // A read stops at the next lost span, so that its silence goes in at its place.
                if (nextGap < gaps_.size())
                    piece = std::min(piece, static_cast<std::uint64_t>(gaps_[nextGap].at) * 2 - stored);
                const ssize_t n = ::pread(fd, buffer.data(), piece, offset);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (n == 0) errno = EIO;
                    throwErrno("Could not read " + chunk.string());
                }
                out.writeAll(buffer.data(), static_cast<std::size_t>(n));
                offset += n;
                remaining -= static_cast<std::uint64_t>(n);
                joined += static_cast<std::uint64_t>(n);
                stored += static_cast<std::uint64_t>(n);
            }
        } catch (...) {
            const int error = errno;
            ::close(fd);
            errno = error;
            throw;
        }
        ::close(fd);
    }
    // Samples lost after the last one stored (or a chunk that shrank under us) end the track as silence.
    silenceDue(true);
    if (joined != dataBytes) {
        // A chunk changed under us; the header must describe what the file holds.
        const auto actual = header(static_cast<std::uint32_t>(std::min(joined, maxDataBytes)));
        if (writeAt(out.descriptor(), actual.data(), actual.size(), 0) != actual.size())
            throwErrno("Could not write " + finished.string());
    }
    out.commit();

    for (const auto& chunk : chunks_) ::unlink(chunk.c_str());
    chunks_.clear();
    gaps_.clear();
    storedSamples_ = 0;
    return finished;
}

}  // namespace quillet
