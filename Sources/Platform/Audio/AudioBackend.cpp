/*
 * Loads the audio backend's function table once per process and turns backend status reports into
 * AudioError exceptions.
 */
#include "Platform/Audio/AudioBackend.hpp"

#include <mutex>

#include "Platform/Backend/BackendLibrary.hpp"

namespace platform::audio {

const QuilletAudioBackendV1& audioBackend() {
    static std::once_flag once;
    static const QuilletAudioBackendV1* table = nullptr;
    static std::string failure;
    // call_once runs the load once; a failed load is never retried, and every later call rethrows
    // the stored message.
    std::call_once(once, [] {
        try {
            auto* entry = reinterpret_cast<const QuilletAudioBackendV1* (*)()>(
                openBackendSymbol(QUILLET_AUDIO_BACKEND_FILE, QUILLET_AUDIO_BACKEND_SYMBOL));
            const QuilletAudioBackendV1* candidate = entry();
            // A null table, or one with a different abi number, is refused.
            if (candidate && candidate->abi == QUILLET_AUDIO_BACKEND_ABI) table = candidate;
            else failure = "audio backend has an incompatible interface";
        } catch (const BackendUnavailable& error) {
            failure = error.what();
        }
    });
    if (!table) throw AudioError(AudioError::Kind::backendUnavailable, failure);
    return *table;
}

void throwBackendFailure(const QuilletAudioStatus& status) {
    // A failure reported with kind OK becomes conversionFailed; other kinds are cast directly,
    // since 1 to 9 match AudioError::Kind.
    const int kind = status.kind == QUILLET_AUDIO_OK ? QUILLET_AUDIO_CONVERSION_FAILED : status.kind;
    throw AudioError(static_cast<AudioError::Kind>(kind),
                     status.message[0] != '\0' ? status.message : "Audio operation failed");
}

}  // namespace platform::audio
