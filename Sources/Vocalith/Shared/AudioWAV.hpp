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
};

}  // namespace vocalith
