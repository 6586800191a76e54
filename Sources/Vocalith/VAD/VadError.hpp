/*
 * An error type for the recurrent detector with three kinds, each built by its own factory.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class VadError : public Error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(const std::string& message) {
        // The Error text gains a prefix, while message() returns the bare detail.
        return {Kind::modelProcessingFailed, "Model processing failed: " + message, message};
    }
    // These two kinds carry an empty message().
    static VadError notInitialized() { return {Kind::notInitialized, "VAD system not initialized"}; }
    static VadError modelLoadingFailed() { return {Kind::modelLoadingFailed, "Failed to load VAD model"}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    // Private, so errors come only from the factories.
    VadError(Kind kind, std::string text, std::string message = {})
        : Error(std::move(text)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace vocalith
