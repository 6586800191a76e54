/*
 * Implements the sample sources' copy routines and the factory that decodes an audio file into a
 * disk-backed source. makeDiskBackedSource reads the input through the platform reader, converted
 * to mono float at the target rate, one block at a time. It appends each block to an unnamed
 * temporary file, then maps that file read-only and gives the mapping to a
 * DiskBackedAudioSampleSource. Every copy of the source shares the mapping, which unmaps on its
 * last release. copySamples drops the pages it has just read, so reading a long file from start to
 * end does not keep it resident. A standard exception raised at any step leaves the factory as
 * AudioSourceError.
 */
#include "Vocalith/Shared/AudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/System/UnnamedFile.hpp"

namespace vocalith {

using platform::audio::AudioError;
using platform::audio::AudioFormat;

namespace {

// Frames decoded and written per read call; with one channel that is 64 KiB of floats per write.
constexpr int64_t kBlockFrames = 16384;

// Bounds logic shared by the sources. A negative offset is treated as 0 and the length is cut to
// what remains: offset 90 and count 20 over 100 samples copies 10. An offset at or past the end,
// or a count that is not positive, copies nothing.
void copyRange(const float* samples, int64_t n, float* destination, int64_t offset, int64_t count) {
    if (count <= 0 || n <= 0) return;
    offset = std::max<int64_t>(offset, 0);
    if (offset >= n) return;
    const int64_t length = std::min(count, n - offset);
    std::memcpy(destination, samples + offset, static_cast<size_t>(length) * sizeof(float));
}

// Random UUID text in uppercase 8-4-4-4-12 form, used to make the fallback temporary file name
// unique.
std::string hexUuid() {
    // One generator per thread, seeded once from six random_device draws, so concurrent callers
    // share no engine state and need no lock.
    static thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const uint64_t value = engine();
        std::memcpy(bytes + i, &value, 8);
    }
    // Forces the version nibble to 4 and the top two variant bits to 10, marking the value as a
    // random (version 4) UUID.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// Failures that already carry their final text.
struct Failure {
    std::string description;
};

// std::to_string prints six decimals, so 22050.5 first becomes "22050.500000" and is trimmed to
// "22050.5".
std::string formatRate(double rate) {
    std::string text = std::to_string(rate);
    // Shortest form with one fractional digit at least, as 44100.0.
    while (text.size() > 2 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
    return text;
}

// Closes the descriptor when the scope ends, unless ownership was taken by setting fd back to -1.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Keeps writing until all count floats are out, because write may accept only part of a request.
// An interrupted call is retried, and any other error throws std::system_error carrying errno.
void writeAll(int fd, const float* samples, int64_t count) {
    const char* bytes = reinterpret_cast<const char*>(samples);
    size_t remaining = static_cast<size_t>(count) * sizeof(float);
    while (remaining > 0) {
        const ssize_t n = ::write(fd, bytes, remaining);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "Failed to write the temporary audio buffer");
        }
        bytes += n;
        remaining -= static_cast<size_t>(n);
    }
}

}  // namespace

// Owns one mmap region and unmaps it on destruction; a null address means nothing was mapped and
// is skipped.
class DiskBackedAudioSampleSource::Mapping {
  public:
    Mapping(void* address, size_t length) : address_(address), length_(length) {}
    ~Mapping() {
        if (address_) ::munmap(address_, length_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const float* samples() const { return static_cast<const float*>(address_); }
    size_t length() const { return length_; }

    // Drops this process's view of the pages around [from, to) bytes; a later read faults them in
    // again from the page cache. Readers copy what they need, so a long file read chunk by chunk never
    // stays resident as a whole. The span is widened to 2 MiB boundaries, past what the kernel maps
    // around a faulting page.
    void release(size_t from, size_t to) const {
        constexpr size_t granule = size_t(2) << 20;
        // Example: from 3 MiB and to 3.5 MiB give first 2 MiB and last 4 MiB. last is clamped to
        // the mapping length, so the advice never reaches past the mapped region.
        const size_t first = from / granule * granule;
        const size_t last = std::min(length_, (to + granule - 1) / granule * granule);
        if (first < last) ::madvise(static_cast<char*>(address_) + first, last - first, MADV_DONTNEED);
    }

  private:
    void* address_;
    size_t length_;
};

void ArrayAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    copyRange(samples.data(), sampleCount(), destination, offset, count);
}

void ArrayViewAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    copyRange(samples_.data(), sampleCount(), destination, offset, count);
}

// The sample count is the byte length divided by floatStride, so trailing bytes short of a whole
// float are ignored. A null mapping gives an empty source.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mappedData)
    : mappedData_(std::move(mappedData)),
      sampleCount_(mappedData_ ? static_cast<int64_t>(mappedData_->length() / floatStride) : 0) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    if (!mappedData_) return;
    copyRange(mappedData_->samples(), sampleCount_, destination, offset, count);
    // Recomputes the clamped range that copyRange used, so that only the pages just read are
    // released. For example, offset -5 and count 10 over 100 samples release bytes 0 to 40.
    const int64_t from = std::max<int64_t>(offset, 0);
    const int64_t to = std::min(sampleCount_, from + std::max<int64_t>(count, 0));
    if (from < to) {
        mappedData_->release(static_cast<size_t>(from) * sizeof(float),
                             static_cast<size_t>(to) * sizeof(float));
    }
}

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

// Falls back to /tmp when the system cannot name a temporary directory.
std::filesystem::path AudioSourceFactory::temporaryFolder() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? "/tmp" : folder;
}

std::filesystem::path AudioSourceFactory::makeTemporaryURL() {
    return temporaryFolder() / ("vocalith-streaming-" + hexUuid() + ".raw");
}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                int targetSampleRate) const {
    // The reported load duration covers decoding, writing and mapping.
    const auto start = std::chrono::steady_clock::now();
    // The inner handlers pass AudioSourceError through untouched and turn any other standard
    // exception into a Failure. The outer handler logs that text with a common prefix and rethrows
    // it as AudioSourceError, so callers catch one type.
    try {
        try {
            platform::audio::AudioFileReader file(url);
            const AudioFormat input = file.processingFormat();
            const AudioFormat output = AudioFormat::floatMono(targetSampleRate);

            // A long input makes a file of hundreds of megabytes. It has no name from the start (or loses
            // it at once), so that however the process ends, a signal included, its space comes back.
            FileDescriptor handle;
            // A negative descriptor means no unnamed file could be made. The fallback then creates
            // a unique file exclusively, readable only by its owner, and unlinks it at once, so
            // only the open descriptor keeps it.
            handle.fd = platform::system::openUnnamedFile(temporaryFolder());
            if (handle.fd < 0) {
                const std::filesystem::path path = makeTemporaryURL();
                handle.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (handle.fd < 0) {
                    throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                                             path.string());
                }
                ::unlink(path.c_str());
            }

            try {
                // Conversion is set before the first read; a format the reader cannot turn into
                // mono float at the target rate surfaces here as AudioError.
                file.setOutputFormat(output);
            } catch (const AudioError&) {
                throw AudioSourceError::processingFailed("Unsupported audio format " + input.description() +
                                                         "; failed to create converter");
            }
            logger_.debug("Streaming conversion " + formatRate(input.sampleRate) + "Hz\u00d7" +
                          std::to_string(input.channelCount) + "ch \u2192 " + formatRate(output.sampleRate) +
                          "Hz\u00d7" + std::to_string(output.channelCount) + "ch");

            int64_t total = 0;
            try {
                std::vector<float> block(kBlockFrames);
                float* channels[1] = {block.data()};
                // Reads until the reader returns zero frames. Each block's n mono frames are
                // appended to the file, and total counts them for the later size check.
                for (;;) {
                    int64_t n = 0;
                    try {
                        n = file.read(channels, kBlockFrames);
                    } catch (const AudioError& error) {
                        // Conversion failures and other read failures get different messages, but
                        // both become AudioSourceError.
                        if (error.kind() == AudioError::Kind::conversionFailed)
                            throw AudioSourceError::processingFailed(
                                std::string("Audio conversion failed: ") + error.what());
                        throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") +
                                                                 error.what());
                    }
                    if (n == 0) break;
                    writeAll(handle.fd, block.data(), n);
                    total += n;
                }
            } catch (const std::exception& error) {
                // A failed conversion or write is logged here before the rethrow, which then
                // passes through the outer handlers.
                logger_.error(std::string("Streaming conversion failed before file mapping: ") +
                              error.what());
                throw;
            }

            struct stat info {};
            if (::fstat(handle.fd, &info) != 0)
                throw std::system_error(errno, std::generic_category(),
                                        "Failed to read the temporary file's attributes");
            logger_.debug("Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes");
            logger_.debug("Streaming audio total samples=" + std::to_string(total));

            // The mapping keeps the file; its space is freed when the last copy of the source lets go.
            std::shared_ptr<const DiskBackedAudioSampleSource::Mapping> mapping;
            // A file smaller than one float is not mapped, because mmap of length 0 fails. The
            // mapping stays null and the source has zero samples.
            if (info.st_size >= static_cast<off_t>(sizeof(float))) {
                const size_t length = static_cast<size_t>(info.st_size);
                // The file is mapped shared and read-only; the view stays valid after the
                // descriptor is closed below.
                void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, handle.fd, 0);
                if (address == MAP_FAILED)
                    throw std::system_error(errno, std::generic_category(),
                                            "Failed to map the temporary audio buffer");
                mapping = std::make_shared<const DiskBackedAudioSampleSource::Mapping>(address, length);
            }
            // A write the file system deferred may only fail here.
            const int fd = std::exchange(handle.fd, -1);
            if (::close(fd) != 0)
                throw std::system_error(errno, std::generic_category(),
                                        "Failed to close the temporary audio buffer");
            DiskBackedAudioSampleSource source(mapping);
            // The count derived from the file size is compared with the frames written; a
            // difference is only logged.
            if (source.sampleCount() != total) {
                logger_.warning(
                    "Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                    ", tracked=" + std::to_string(total) + "); continuing");
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The returned source holds a copy of the shared mapping pointer, so the mapping lives
            // as long as any copy of the source.
            return DiskBackedSourceResult{source, seconds};
        } catch (const AudioSourceError&) {
            throw;
        } catch (const std::exception& error) {
            throw Failure{error.what()};
        }
    } catch (const Failure& failure) {
        const std::string text = "Streaming audio source creation failed: " + failure.description;
        logger_.error(text);
        throw AudioSourceError::processingFailed(text);
    }
}

}  // namespace vocalith
