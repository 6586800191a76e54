#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PcmBuffer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverterError.hpp"

namespace vocalith {

// Turns any audio input into the library's canonical samples: 32-bit float, mono, at the target
// rate (16 kHz by default). Holds no mutable state, so one instance may serve several threads.
class AudioConverter {
public:
    explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt,
                            bool debug = false);
    AudioConverter(double sampleRate, bool debug);

    const platform::audio::AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }

    // Decodes the whole file. Open and read failures (platform::audio::AudioError) reach the caller
    // unchanged, including a failure after part of the file was read.
    std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
    std::vector<float> resampleAudioFilePath(const std::string& path) const;
    std::vector<float> resampleBuffer(const platform::audio::PcmBuffer& buffer) const;
    std::vector<float> resample(std::span<const float> samples, double sourceRate) const;

    // The core conversion: the first output channel of `buffer` converted to `format`.
    std::vector<float> convertBuffer(const platform::audio::PcmBuffer& buffer,
                                     const platform::audio::AudioFormat& format) const;
    // Average of three or more channels, linearly interpolated to `targetRate`.
    std::vector<float> linearResample(const platform::audio::PcmBuffer& buffer, double targetRate) const;
    // Mono float at the buffer's own rate.
    std::vector<float> extractMonoFloat32(const platform::audio::PcmBuffer& buffer) const;
    bool isTargetFormat(const platform::audio::AudioFormat& format) const;

private:
    std::vector<float> resampleWithPlatformConverter(std::span<const float> samples, double sourceRate,
                                                     double targetRate) const;

    AppLogger logger_;
    platform::audio::AudioFormat targetFormat_;
    bool debug_ = false;
};

}  // namespace vocalith
