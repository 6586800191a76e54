/*
 * An exception for capture failures that says which of four kinds it is and carries the sound
 * server's own error number, 0 by default.
 */
#pragma once

#include <stdexcept>
#include <string>

namespace platform::capture {

class CaptureError : public std::runtime_error {
public:
    enum class Kind { backendUnavailable, noServer, notFound, failed };

    CaptureError(Kind kind, const std::string& message, int serverError = 0)
        : std::runtime_error(message), kind(kind), serverError(serverError) {}

    Kind kind;
    int serverError;
};

}  // namespace platform::capture
