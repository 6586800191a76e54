/*
 * Defines the PocketTts engine's error type. Four static factories each pair a Kind with a
 * message. The private constructor builds the base Error's description from the two once, so
 * kind(), message() and errorDescription() only read values fixed at construction.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The error of the PocketTts engine's operations.
class PocketTTSError : public Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string message) { return {Kind::downloadFailed, std::move(message)}; }
    static PocketTTSError corruptedModel(std::string message) { return {Kind::corruptedModel, std::move(message)}; }
    static PocketTTSError modelNotFound(std::string message) { return {Kind::modelNotFound, std::move(message)}; }
    static PocketTTSError processingFailed(std::string message) { return {Kind::processingFailed, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::string& errorDescription() const { return description(); }

private:
    PocketTTSError(Kind kind, std::string message)
        : Error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

    // Puts the message into a phrase chosen by the kind. For example, corruptedModel with "flowlm"
    // gives "Model flowlm is corrupted". The bare message after the switch is returned only for a
    // Kind value outside the four.
    static std::string describe(Kind kind, const std::string& message) {
        switch (kind) {
            case Kind::downloadFailed: return "Download failed: " + message;
            case Kind::corruptedModel: return "Model " + message + " is corrupted";
            case Kind::modelNotFound: return "Model " + message + " not found";
            case Kind::processingFailed: return "Processing failed: " + message;
        }
        return message;
    }

    Kind kind_;
    std::string message_;
};

}  // namespace vocalith
