/*
 * Writes audio through the backend's AAC writer into a temporary file beside the destination and
 * renames it into place only in finish. Every failure path goes through abandon, which destroys
 * the backend writer and removes the temporary file. finished_ keeps the destructor from touching
 * a file that has already been moved.
 */
#include "Platform/Audio/AacFileWriter.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/System/FileNameLimit.hpp"

namespace platform::audio {
namespace {

std::filesystem::path temporaryName(const std::filesystem::path& destination) {
    // The atomic counter and the process id keep temporary names apart across writers; for pid 42,
    // the first writer of "talk.m4a" uses stem "talk" with suffix ".tmp-42-0.m4a".
    static std::atomic<unsigned> counter{0};
    // The extension stays last: the backend picks the container from it.
    return destination.parent_path() /
           system::fittedFileName(".", destination.stem().string(),
                                  ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                                      destination.extension().string());
}

}  // namespace

AacFileWriter::AacFileWriter(const std::filesystem::path& destination, int sampleRate, int bitRate)
    : destination_(destination), temporary_(temporaryName(destination)) {
    QuilletAudioStatus status{};
    writer_ = audioBackend().aacOpen(temporary_.c_str(), sampleRate, bitRate, &status);
    if (!writer_) {
        std::error_code ignored;
        // Removed in case the failed open left a partial file behind.
        std::filesystem::remove(temporary_, ignored);
        throwBackendFailure(status);
    }
}

AacFileWriter::~AacFileWriter() {
    // Anything short of a successful finish is abandoned here.
    if (!finished_) abandon();
}

void AacFileWriter::abandon() noexcept {
    // abandon can run again: writer_ is nulled, so a second call only retries the remove, whose
    // error is ignored to keep it noexcept.
    if (writer_) audioBackend().aacDestroy(writer_);
    writer_ = nullptr;
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
}

void AacFileWriter::write(const float* samples, int64_t count) {
    if (!writer_) throw AudioError(AudioError::Kind::invalidArgument, "AAC writer is closed");
    QuilletAudioStatus status{};
    if (!audioBackend().aacWrite(writer_, samples, count, &status)) {
        // After abandon writer_ is null, so any later write or finish throws "closed".
        abandon();
        throwBackendFailure(status);
    }
}

void AacFileWriter::finish() {
    if (finished_) return;
    if (!writer_) throw AudioError(AudioError::Kind::invalidArgument, "AAC writer is closed");
    QuilletAudioStatus status{};
    if (!audioBackend().aacFinish(writer_, &status)) {
        abandon();
        throwBackendFailure(status);
    }
    // The writer is destroyed before the rename, so the file is complete and closed when it moves.
    audioBackend().aacDestroy(writer_);
    writer_ = nullptr;
    std::error_code error;
    std::filesystem::rename(temporary_, destination_, error);
    if (error) {
        // writer_ is already null here, so abandon only removes the temporary file.
        abandon();
        throw AudioError(AudioError::Kind::ioFailed, "Could not move the AAC file into place at " +
                                                         destination_.string() + ": " + error.message());
    }
    finished_ = true;
}

void AacFileWriter::writeFile(const std::filesystem::path& destination, const float* samples, int64_t count,
                              int sampleRate, int bitRate) {
    AacFileWriter writer(destination, sampleRate, bitRate);
    // If write or finish throws, the destructor abandons the temporary file.
    writer.write(samples, count);
    writer.finish();
}

}  // namespace platform::audio
