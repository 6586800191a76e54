#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

// The library's WAV writer: 16-bit PCM mono RIFF/WAVE bytes with a 44-byte header.
class AudioWAV {
public:
    AudioWAV() = delete;

    // With `normalize` the loudest finite sample becomes full scale. NaN samples are written as
    // silence. Throws std::invalid_argument for a rate or length the header cannot hold.
    static std::vector<uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

    // One float sample as 16-bit PCM: clamped to -1 ... 1, scaled by 32767 and truncated toward zero, so
    // -32768 never occurs; NaN is silence rather than a full-scale click.
    static int16_t pcm16(float sample);
};

}  // namespace vocalith
