#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Random access to a long mono signal without holding it as one array.
class AudioSampleSource {
  public:
    virtual ~AudioSampleSource() = default;
    virtual int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount - offset) samples from `offset` (a negative offset reads from 0)
    // to the start of `destination`, which must hold `count` floats; the rest is left untouched.
    virtual void copySamples(float* destination, int64_t offset, int64_t count) const = 0;
};

class ArrayAudioSampleSource : public AudioSampleSource {
  public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples.size()); }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;

    std::vector<float> samples;
};

// The same over samples the caller owns and keeps unchanged while the source is read: a long
// recording handed over as an array is read where it lies, not copied.
class ArrayViewAudioSampleSource : public AudioSampleSource {
  public:
    explicit ArrayViewAudioSampleSource(std::span<const float> samples) : samples_(samples) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;

  private:
    std::span<const float> samples_;
};

// A memory-mapped temporary file of raw float samples that has no name in any folder. Copies share the
// mapping, which holds the file: its space is freed when the last copy goes. Pages read are let go
// again, so that the file never becomes resident as a whole.
class DiskBackedAudioSampleSource : public AudioSampleSource {
  public:
    class Mapping;

    explicit DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mappedData);

    int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;

    static constexpr int64_t floatStride = 4;

  private:
    std::shared_ptr<const Mapping> mappedData_;
    int64_t sampleCount_ = 0;
};

class AudioSourceError : public Error {
  public:
    enum class Kind { processingFailed };

    static AudioSourceError processingFailed(const std::string& message) { return AudioSourceError(message); }

    Kind kind() const { return Kind::processingFailed; }
    const std::string& message() const { return message_; }

  private:
    explicit AudioSourceError(const std::string& message)
        : Error("Processing failed: " + message), message_(message) {}
    std::string message_;
};

struct DiskBackedSourceResult {
    DiskBackedAudioSampleSource source;
    double loadDuration = 0;  // seconds
};

class AudioSourceFactory {
  public:
    AudioSourceFactory();

    // Decodes and converts the file to mono float at the target rate, block by block, into an unnamed
    // temporary file in the temporary directory, and maps it. Throws AudioSourceError.
    DiskBackedSourceResult makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

    static std::filesystem::path temporaryFolder();
    // "vocalith-streaming-<UUID>.raw" in the temporary directory: the name a file system that makes no
    // unnamed files gives the file for the moment between its creation and its removal.
    static std::filesystem::path makeTemporaryURL();

  private:
    AppLogger logger_;
};

// Where a live stream's audio comes from.
enum class AudioSource { microphone, system };
// The case name: "microphone" or "system".
inline std::string_view toString(AudioSource source) {
    return source == AudioSource::system ? "system" : "microphone";
}

}  // namespace vocalith
