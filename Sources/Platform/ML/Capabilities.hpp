#pragma once

namespace platform::ml {

// What the model runtime can run. The backend here runs every operation the compressed encoders use;
// tests override the answers to exercise callers that must refuse a model the runtime cannot run.
struct Capabilities {
    bool compressedEncoderOperations = true;
};

Capabilities capabilities();
// Replaces the answers for the rest of the process (tests only).
void overrideCapabilities(const Capabilities& capabilities);

}  // namespace platform::ml
