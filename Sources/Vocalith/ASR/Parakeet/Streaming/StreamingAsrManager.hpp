#pragma once

#include <functional>
#include <string>

#include "Platform/Audio/PcmBuffer.hpp"

namespace vocalith {

// What every cache-aware streaming recogniser offers, so that a session or an application can drive any
// of them without knowing which one it holds. Implementations serialise their callers; each call returns
// once its work is done. Lifecycle: loadModels → per stream appendAudio / processBufferedAudio → finish →
// reset → finally cleanup.
class StreamingAsrManager {
  public:
    using PartialTranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    // The recogniser and its configuration, for logs and user interfaces.
    virtual std::string displayName() const = 0;
    // Downloads the models into the default cache when missing, then loads them.
    virtual void loadModels() = 0;
    // Converts to 16 kHz mono and queues; decodes nothing. A conversion error queues nothing.
    virtual void appendAudio(const platform::audio::PcmBuffer& buffer) = 0;
    // Decodes every complete chunk queued and keeps the rest.
    virtual void processBufferedAudio() = 0;
    // Decodes everything still queued and returns the stream's final transcript.
    virtual std::string finish() = 0;
    // Clears the per-stream state; loaded models stay.
    virtual void reset() = 0;
    // Releases models and stream state; never fails.
    virtual void cleanup() = 0;
    // Replaces any earlier callback; it is called from whichever thread decodes.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    virtual std::string getPartialTranscript() const = 0;
};

}  // namespace vocalith
