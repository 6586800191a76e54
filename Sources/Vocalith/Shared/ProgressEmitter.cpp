/*
 * Manages one session at a time around an AsyncStream continuation, all under one mutex.
 * ensureSession reuses the open stream or opens a new one, and report pushes values into it.
 * finishSession and failSession end the stream and reset the state, so the next ensureSession
 * opens a fresh stream.
 */
#include "Vocalith/Shared/ProgressEmitter.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::ensureSession() {
    std::lock_guard guard(lock_);
    if (streamStorage_) return streamStorage_;
    return startSession();
}

std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::startSession() {
    // Takes no lock itself; it is called only from ensureSession, which holds lock_.
    if (streamStorage_) return streamStorage_;
    auto [stream, continuation] = Stream::makeStream();
    streamStorage_ = std::make_shared<Stream>(std::move(stream));
    continuation_.emplace(std::move(continuation));
    isActive_ = true;
    continuation_->yield(0.0);
    return streamStorage_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard guard(lock_);
    if (!isActive_ || !continuation_ || std::isnan(progress)) return;
    // Example: -0.2 is sent as 0.0 and 1.7 as 1.0.
    continuation_->yield(progress <= 0.0 ? 0.0 : std::min(progress, 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard guard(lock_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->yield(1.0);
        continuation_->finish();
    }
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    // Unlike finishSession, this does not check isActive_, so it also clears the state when no
    // session is open.
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard guard(lock_);
    return isActive_;
}

}  // namespace vocalith
