/*
 * Checks an AudioFormat against the backend's rate range and a channel limit, and renders it as
 * readable text.
 */
#include "Platform/Audio/AudioFormat.hpp"

#include <cmath>
#include <cstdio>

#include "Platform/Audio/AudioBackendApi.h"

namespace platform::audio {

bool AudioFormat::isValid() const {
    // NaN and infinities fail isfinite first; 44100.5 Hz fails the whole-number test; channels
    // must be 1 to 64.
    return std::isfinite(sampleRate) && sampleRate >= QUILLET_AUDIO_MIN_RATE &&
           sampleRate <= QUILLET_AUDIO_MAX_RATE &&
           sampleRate == std::floor(sampleRate) && channelCount >= 1 && channelCount <= 64;
}

std::string AudioFormat::description() const {
    const char* type = "Float32";
    switch (commonFormat) {
        case CommonFormat::float32: type = "Float32"; break;
        case CommonFormat::float64: type = "Float64"; break;
        case CommonFormat::int16: type = "Int16"; break;
        case CommonFormat::int32: type = "Int32"; break;
    }
    char text[160];
    // Two deinterleaved float channels at 48 kHz give "<AudioFormat 2 ch, 48000 Hz, Float32,
    // deinterleaved>"; snprintf cuts anything past 159 characters.
    std::snprintf(text, sizeof text, "<AudioFormat %u ch, %g Hz, %s, %s>", channelCount, sampleRate, type,
                  interleaved ? "interleaved" : "deinterleaved");
    return text;
}

}  // namespace platform::audio
