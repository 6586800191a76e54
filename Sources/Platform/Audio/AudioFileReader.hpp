#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PcmBuffer.hpp"

namespace platform::audio {

// An audio file of any format FFmpeg decodes, read front to back in blocks of float frames.
// By default frames come in the processing format (float, the file's own rate and channels); an
// output format of another rate, or mono (the average of all channels), converts while reading.
// A file that ends before the length its container declares fails with AudioError(truncated), and a
// damaged stream with AudioError(decodeFailed): neither ever ends a read quietly. Containers that
// would read other files named inside the input (playlists and the like) and images are refused
// with AudioError(unsupported), as is converting from a rate outside 1 kHz to 768 kHz.
class AudioFileReader {
public:
    // Throws AudioError.
    explicit AudioFileReader(const std::filesystem::path& path);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const AudioFormat& processingFormat() const { return processingFormat_; }
    const AudioFormat& outputFormat() const { return outputFormat_; }
    // Frames at the file's rate: exact when `lengthIsDeclared()`, else an estimate (0 when unknown).
    int64_t length() const { return length_; }
    bool lengthIsDeclared() const { return declared_; }
    const std::string& codecName() const { return codecName_; }
    // Output frames worth reserving for the whole file: its length at the output rate, but no more
    // than its size in bytes makes plausible, since that length is only the file's own claim.
    int64_t reservationHint() const;
    // Output frames delivered so far.
    int64_t framePosition() const { return position_; }

    // Only before the first read; `format.channelCount` must be 1 or the file's own count, and the
    // rate a whole number from 1 kHz to 768 kHz. Throws AudioError(invalidArgument), or
    // AudioError(unsupported) when the file's own rate is outside that range.
    void setOutputFormat(const AudioFormat& format);

    // Reads up to min(frames, capacity) frames into `buffer` (whose channel count must be the output
    // format's), sets its frame length and returns it; 0 means the end of the file. Throws AudioError.
    uint32_t read(PcmBuffer& buffer, uint32_t frames);
    // The same into raw channel pointers.
    int64_t read(float* const* channels, int64_t frames);

private:
    std::filesystem::path path_;
    void* decoder_ = nullptr;
    AudioFormat processingFormat_;
    AudioFormat outputFormat_;
    int64_t length_ = 0;
    bool declared_ = false;
    std::string codecName_;
    int64_t position_ = 0;
    uint64_t fileBytes_ = 0;
};

}  // namespace platform::audio
