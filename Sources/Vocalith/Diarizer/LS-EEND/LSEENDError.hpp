/*
 * Carries every LS-EEND failure as one Error subclass whose kind tells which of four cases
 * happened. The constructor is private, so each error comes from one of the named factories.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The error of every LS-EEND component; the description is the case's message.
class LSEENDError : public Error {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string message) {
        return {Kind::initializationFailed, std::move(message)};
    }
    static LSEENDError inferenceFailed(std::string message) { return {Kind::inferenceFailed, std::move(message)}; }
    static LSEENDError invalidInputSize(std::string message) { return {Kind::invalidInputSize, std::move(message)}; }
    // The only case with a fixed message; the other three carry the caller's text.
    static LSEENDError notInitialized() { return {Kind::notInitialized, "notInitialized"}; }

    Kind kind() const noexcept { return kind_; }

private:
    LSEENDError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind_;
};

}  // namespace vocalith
