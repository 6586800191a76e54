/*
 * Defines an exception that carries a Kind beside its message. Values 1 to 9 equal the backend's
 * QUILLET_AUDIO_* status kinds, so throwBackendFailure can cast them directly; backendUnavailable
 * has no backend code and is raised when loading the backend fails.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace platform::audio {

// Failure of the audio layer: opening, decoding, converting or encoding.
class AudioError : public std::runtime_error {
public:
    enum class Kind {
        openFailed = 1,
        noAudioStream = 2,
        unsupported = 3,
        decodeFailed = 4,
        truncated = 5,
        conversionFailed = 6,
        encodeFailed = 7,
        ioFailed = 8,
        invalidArgument = 9,
        backendUnavailable = 10,
    };

    AudioError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace platform::audio
