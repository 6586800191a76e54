#pragma once

#include <chrono>
#include <stop_token>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Thrown by work that stops because its stop token was triggered.
class CancellationError : public Error {
public:
    CancellationError() : Error("The operation was cancelled.") {}
};

// Throws CancellationError when a stop was requested.
void checkCancellation(const std::stop_token& token);

// Sleeps for the duration, or throws CancellationError as soon as a stop is requested (also when it
// already was). A non-positive duration only checks the token.
void cancellableSleep(std::chrono::nanoseconds duration, const std::stop_token& token);

}  // namespace vocalith
