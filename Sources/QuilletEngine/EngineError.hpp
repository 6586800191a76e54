#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace quillet {

// The engine's one error: a code the desktop application switches on, a message for a person and the
// process exit status. Every failure of a command reaches the top as one of these.
class EngineError : public vocalith::Error {
public:
    EngineError(std::string code, std::string message, std::int32_t exitCode)
        : vocalith::Error(message), code(std::move(code)), message(std::move(message)), exitCode(exitCode) {}

    std::string code;
    std::string message;
    std::int32_t exitCode;

    // A code and its exit status always go together; these keep them so.
    static EngineError usage(std::string message) { return {"usage", std::move(message), 2}; }
    static EngineError internal(std::string message) { return {"internal", std::move(message), 1}; }
    static EngineError noSpeech(std::string message) { return {"no_speech", std::move(message), 1}; }
    static EngineError inputUnreadable(std::string message) { return {"input_unreadable", std::move(message), 3}; }
    static EngineError modelsMissing(std::string message) { return {"models_missing", std::move(message), 4}; }
    static EngineError processingFailed(std::string message) { return {"processing_failed", std::move(message), 5}; }
    static EngineError downloadFailed(std::string message) { return {"download_failed", std::move(message), 6}; }
    static EngineError unsupportedLanguage(std::string message) {
        return {"unsupported_language", std::move(message), 7};
    }
    static EngineError outputUnwritable(std::string message) { return {"output_unwritable", std::move(message), 8}; }
    static EngineError permissionDenied(std::string message) { return {"permission_denied", std::move(message), 9}; }
    static EngineError micUnavailable(std::string message) { return {"mic_unavailable", std::move(message), 9}; }
    static EngineError recordFailed(std::string message) { return {"record_failed", std::move(message), 9}; }
    static EngineError notTrusted(std::string message) { return {"not_trusted", std::move(message), 10}; }
};

}  // namespace quillet
