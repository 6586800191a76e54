/*
 * Defines the Cohere recogniser's error type, which pairs a kind with a message. Errors are built
 * only through the per-kind factories, which pass the prefixed text to Error and keep the bare
 * message.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Failures of the Cohere recogniser; every case carries a message after its fixed prefix.
class CohereAsrError : public Error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(const std::string& message) { return {Kind::modelNotFound, "Model not found: ", message}; }
    static CohereAsrError encodingFailed(const std::string& message) { return {Kind::encodingFailed, "Encoding failed: ", message}; }
    static CohereAsrError decodingFailed(const std::string& message) { return {Kind::decodingFailed, "Decoding failed: ", message}; }
    static CohereAsrError invalidInput(const std::string& message) { return {Kind::invalidInput, "Invalid input: ", message}; }
    static CohereAsrError generationFailed(const std::string& message) {
        return {Kind::generationFailed, "Generation failed: ", message};
    }

    Kind kind() const noexcept { return kind_; }
    // Returns the message without its prefix. For example, invalidInput("x") reports "Invalid
    // input: x" through Error but returns "x" here.
    const std::string& message() const noexcept { return message_; }

private:
    // Private, so every error comes from a factory and its kind always matches its prefix.
    CohereAsrError(Kind kind, const char* prefix, const std::string& message)
        : Error(prefix + message), kind_(kind), message_(message) {}

    Kind kind_;
    std::string message_;
};

}  // namespace vocalith
