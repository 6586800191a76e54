#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"

namespace platform::audio {

// A block of PCM frames. Samples are held as 32-bit floats, one contiguous run per channel, whatever
// the format says about interleaving; `format()` describes the stream the frames belong to.
class PcmBuffer {
public:
    // Throws std::length_error when the capacity is 0 or too large to hold.
    PcmBuffer(const AudioFormat& format, uint32_t frameCapacity);

    PcmBuffer(const PcmBuffer& other);
    PcmBuffer& operator=(const PcmBuffer& other);
    PcmBuffer(PcmBuffer&&) noexcept = default;
    PcmBuffer& operator=(PcmBuffer&&) noexcept = default;

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames);

    uint32_t channelCount() const { return format_.channelCount; }
    float* channel(uint32_t index) { return channels_[index]; }
    const float* channel(uint32_t index) const { return channels_[index]; }
    float* const* floatChannelData() { return channels_.data(); }
    const float* const* floatChannelData() const { return channels_.data(); }

private:
    void bindChannels();

    AudioFormat format_;
    uint32_t frameCapacity_ = 0;
    uint32_t frameLength_ = 0;
    std::vector<float> storage_;
    std::vector<float*> channels_;
};

}  // namespace platform::audio
