/*
 * Keeps a PCM buffer's samples in one vector of frameCapacity × channelCount floats, plus a table
 * of per-channel pointers into it, one block of frameCapacity floats per channel. The constructor
 * and both copy operations fill the vector first and then rebuild the pointer table, because
 * pointers copied from another buffer would still point into that buffer's storage.
 */
#include "Platform/Audio/PcmBuffer.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::audio {

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    if (frameCapacity == 0 || format.channelCount == 0 || format.channelCount > 64)
        throw std::length_error("PCM buffer capacity or channel count out of range");
    // For example, 480 frames of 2 channels make 960 zeroed floats, and channel 1 starts at index
    // 480.
    storage_.assign(static_cast<size_t>(frameCapacity) * format.channelCount, 0.0f);
    bindChannels();
}

PcmBuffer::PcmBuffer(const PcmBuffer& other)
    : format_(other.format_),
      frameCapacity_(other.frameCapacity_),
      frameLength_(other.frameLength_),
      storage_(other.storage_) {
    bindChannels();
}

PcmBuffer& PcmBuffer::operator=(const PcmBuffer& other) {
    if (this != &other) {
        format_ = other.format_;
        frameCapacity_ = other.frameCapacity_;
        frameLength_ = other.frameLength_;
        storage_ = other.storage_;
        bindChannels();
    }
    return *this;
}

void PcmBuffer::setFrameLength(uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

void PcmBuffer::bindChannels() {
    channels_.resize(format_.channelCount);
    for (uint32_t c = 0; c < format_.channelCount; ++c)
        channels_[c] = storage_.data() + static_cast<size_t>(c) * frameCapacity_;
}

}  // namespace platform::audio
