/*
 * Builds the Sortformer diarizer's errors. Each carries a Kind tag, a description prefixed by its
 * kind that goes to the Error base, and the bare message kept on its own. The constructor is
 * private, so errors are made only through the static factories.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class SortformerError : public Error {
public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(const std::string& message) {
        return {Kind::modelLoadFailed, "Failed to load Sortformer model: " + message, message};
    }
    static SortformerError preprocessorFailed(const std::string& message) {
        return {Kind::preprocessorFailed, "Preprocessor failed: " + message, message};
    }
    static SortformerError inferenceFailed(const std::string& message) {
        return {Kind::inferenceFailed, "Inference failed: " + message, message};
    }
    static SortformerError invalidState(const std::string& message) {
        return {Kind::invalidState, "Invalid state: " + message, message};
    }
    static SortformerError configurationError(const std::string& message) {
        return {Kind::configurationError, "Configuration error: " + message, message};
    }
    static SortformerError insufficientChunkLength(const std::string& message) {
        return {Kind::insufficientChunkLength, "Insufficient chunk length: " + message, message};
    }
    static SortformerError insufficientPredsLength(const std::string& message) {
        return {Kind::insufficientPredsLength, "Insufficient preds length: " + message, message};
    }
    // Has no message, so message() returns an empty string; invalidAudioData does the same.
    static SortformerError notInitialized() {
        return {Kind::notInitialized, "Sortformer diarizer not initialized. Call initialize() first.", ""};
    }
    static SortformerError invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided.", ""}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    // The factories' braced returns use this constructor, which passes the description to Error
    // and keeps the raw message for message().
    SortformerError(Kind kind, std::string description, std::string message)
        : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace vocalith
