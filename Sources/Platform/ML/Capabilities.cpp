#include "Platform/ML/Capabilities.hpp"

#include <atomic>

namespace platform::ml {

namespace {
std::atomic<bool> compressedEncoderOperations{true};
}  // namespace

Capabilities capabilities() { return {compressedEncoderOperations.load(std::memory_order_relaxed)}; }

void overrideCapabilities(const Capabilities& value) {
    compressedEncoderOperations.store(value.compressedEncoderOperations, std::memory_order_relaxed);
}

}  // namespace platform::ml
