#pragma once

#include <cstdint>
#include <string>

namespace platform::audio {

enum class CommonFormat { float32, float64, int16, int32 };

// A PCM stream format: sample type, rate, channel count and interleaving.
struct AudioFormat {
    CommonFormat commonFormat = CommonFormat::float32;
    double sampleRate = 16000.0;
    uint32_t channelCount = 1;
    bool interleaved = false;

    static AudioFormat floatMono(double sampleRate) { return {CommonFormat::float32, sampleRate, 1, false}; }
    static AudioFormat floatPlanar(double sampleRate, uint32_t channels) {
        return {CommonFormat::float32, sampleRate, channels, false};
    }

    // Whether a converter can be built to or from this format (a whole rate from 1 kHz to 768 kHz,
    // 1 to 64 channels).
    bool isValid() const;
    std::string description() const;
    bool operator==(const AudioFormat&) const = default;
};

}  // namespace platform::audio
