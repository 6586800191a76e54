#pragma once

namespace platform::ml {

// What the model runtime can run. The backend here runs every operation the compressed encoders use;
// tests override the answers to exercise callers that must refuse a model the runtime cannot run.
struct Capabilities {
    bool compressedEncoderOperations = true;
    // Bucketed synthesis pipelines with fixed-shape models compiled at run time.
    bool bucketedSynthesisPipelines = true;
    // The runtime mis-executes flexible-shape noise and tail stages off the CPU, so they must run there.
    bool flexibleTailStagesNeedCpu = false;
    // A runtime release known to crash intermittently in synthesis, whatever the compute units.
    bool knownIntermittentSynthesisCrash = false;
};

Capabilities capabilities();
// Replaces the answers for the rest of the process (tests only).
void overrideCapabilities(const Capabilities& capabilities);

}  // namespace platform::ml
