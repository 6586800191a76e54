#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "Vocalith/Shared/AsyncStream.hpp"

namespace vocalith {

// Publishes the progress of one long operation at a time as a stream of fractions from 0 to 1 that
// may end with an error. Each session's stream starts with 0.0 and, when finished normally, ends
// with 1.0. Thread-safe.
class ProgressEmitter {
public:
    using Stream = AsyncStream<double>;

    ProgressEmitter() = default;
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // The open session's stream, or a new session's (with 0.0 already sent). Subscribers share it.
    std::shared_ptr<Stream> ensureSession();
    // Sends the value clamped to [0, 1] while a session is open; NaN is not a progress value and is
    // dropped.
    void report(double progress);
    // Sends 1.0 and ends the stream normally.
    void finishSession();
    // Ends the stream with the error, sending no 1.0.
    void failSession(std::exception_ptr error);

    bool isActive() const;

private:
    std::shared_ptr<Stream> startSession();

    mutable std::mutex lock_;
    std::optional<Stream::Continuation> continuation_;
    std::shared_ptr<Stream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace vocalith
