#pragma once

#include <cstdint>
#include <filesystem>

namespace platform::audio {

// Writes mono AAC in an MPEG-4 audio (.m4a) file. Samples go to a temporary file beside the
// destination, which `finish` renames into place; a writer destroyed unfinished, or a failure,
// removes the temporary file and leaves any existing destination untouched.
class AacFileWriter {
public:
    // Throws AudioError (unsupported rate, file cannot be created).
    AacFileWriter(const std::filesystem::path& destination, int sampleRate, int bitRate = 64000);
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // Throws AudioError.
    void write(const float* samples, int64_t count);
    void finish();

    // Where the samples go until `finish`.
    const std::filesystem::path& temporaryPath() const { return temporary_; }

    // One-shot form.
    static void writeFile(const std::filesystem::path& destination, const float* samples, int64_t count,
                          int sampleRate, int bitRate = 64000);

private:
    void abandon() noexcept;

    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    void* writer_ = nullptr;
    bool finished_ = false;
};

}  // namespace platform::audio
