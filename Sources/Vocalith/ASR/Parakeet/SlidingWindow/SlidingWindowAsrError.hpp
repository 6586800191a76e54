/*
 * Typed failure of the sliding-window recogniser: a Kind tag, a message that each static factory
 * builds from a fixed prefix, and, for buffer, conversion and model failures, the exception that
 * caused it. The constructor is private, so the factories are the only way to build one. Values
 * are copied freely: the manager stores them as its last window or buffer error, rethrows them
 * from finish(), and branches on kind() to decide how to recover.
 */
#pragma once

#include <exception>
#include <string>

#include "Vocalith/Shared/AudioSampleSource.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Failures of the sliding-window recogniser and its session.
class SlidingWindowAsrError : public Error {
  public:
    // recoverFromError in the manager has a case for every kind here, so a new kind needs a case
    // there too.
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source) {
        return {Kind::streamAlreadyExists,
                "A stream already exists for source: " + std::string(toString(source)),
                {}};
    }
    // The wrapped error's text, as describeError renders it, is fixed into the message when the
    // error is made; underlying() still returns the original exception for callers that inspect
    // it.
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying) {
        return {Kind::audioBufferProcessingFailed,
                "Audio buffer processing failed: " + describeError(underlying), underlying};
    }
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying) {
        return {Kind::audioConversionFailed, "Audio conversion failed: " + describeError(underlying),
                underlying};
    }
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying) {
        return {Kind::modelProcessingFailed, "Model processing failed: " + describeError(underlying),
                underlying};
    }
    static SlidingWindowAsrError invalidConfiguration(const std::string& message) {
        return {Kind::invalidConfiguration, "Invalid configuration: " + message, {}};
    }
    static SlidingWindowAsrError modelsNotLoaded() {
        return {Kind::modelsNotLoaded, "ASR models have not been loaded", {}};
    }
    static SlidingWindowAsrError bufferOverflow() {
        return {Kind::bufferOverflow, "Audio buffer overflow occurred", {}};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& errorDescription() const noexcept { return description(); }
    // The wrapped error of the three cases that carry one; null otherwise.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

  private:
    SlidingWindowAsrError(Kind kind, std::string description, std::exception_ptr underlying)
        : Error(std::move(description)), kind_(kind), underlying_(std::move(underlying)) {}

    Kind kind_;
    std::exception_ptr underlying_;
};

}  // namespace vocalith
