/*
 * Keeps one process-wide Capabilities value behind a mutex; readers get a copy, so a later
 * override never changes a value already returned.
 */
#include "Platform/ML/Capabilities.hpp"

#include <mutex>

namespace platform::ml {

namespace {

std::mutex& mutex() {
    static std::mutex instance;
    return instance;
}

Capabilities& current() {
    static Capabilities value;
    return value;
}

}  // namespace

Capabilities capabilities() {
    std::lock_guard lock(mutex());
    return current();
}

void overrideCapabilities(const Capabilities& value) {
    std::lock_guard lock(mutex());
    current() = value;
}

}  // namespace platform::ml
