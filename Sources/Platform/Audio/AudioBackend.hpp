#pragma once

#include "Platform/Audio/AudioBackendApi.h"
#include "Platform/Audio/AudioError.hpp"

namespace platform::audio {

// The FFmpeg backend's function table, loaded on first use. Throws AudioError(backendUnavailable).
const QuilletAudioBackendV1& audioBackend();

// Turns a backend failure into the matching AudioError.
[[noreturn]] void throwBackendFailure(const QuilletAudioStatus& status);

}  // namespace platform::audio
