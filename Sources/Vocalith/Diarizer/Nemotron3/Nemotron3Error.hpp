/*
 * An exception type for the Nemotron 3 diarizer: it carries one of three kinds and the bare
 * message, and passes the base Error a description that starts with a fixed phrase for that kind.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class Nemotron3Error : public Error {
public:
    enum class Kind { modelLoadFailed, inferenceFailed, invalidState };

    static Nemotron3Error modelLoadFailed(const std::string& message) {
        return {Kind::modelLoadFailed, "Failed to load Nemotron 3 diarization model: " + message, message};
    }
    static Nemotron3Error inferenceFailed(const std::string& message) {
        return {Kind::inferenceFailed, "Nemotron 3 diarization inference failed: " + message, message};
    }
    static Nemotron3Error invalidState(const std::string& message) {
        return {Kind::invalidState, "Invalid Nemotron 3 diarization state: " + message, message};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    // Private, so every error comes from one of the three factories, which keep the kind and its
    // phrase together.
    Nemotron3Error(Kind kind, std::string description, std::string message)
        : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace vocalith
