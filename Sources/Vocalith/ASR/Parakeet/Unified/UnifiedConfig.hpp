#pragma once

#include <cstdint>
#include <string>

namespace vocalith {

// Geometry of the unified Parakeet model: the streaming window's context sizes in encoder frames, the audio
// framing and the prediction network's shape. It has no defaults: the variant catalogue builds each one.
struct UnifiedConfig {
    int64_t leftFrames;
    int64_t chunkFrames;
    int64_t rightFrames;
    int64_t sampleRate;
    int64_t frameSamples;
    int64_t melFeatures;
    int64_t decoderLayers;
    int64_t decoderHidden;
    int64_t blankIdx;
    int64_t maxSymbolsPerFrame;

    // The derived values abort the process on overflow, which no configuration in use comes near.
    // "left_chunk_right", the part of the streaming encoder's file name that names its context.
    std::string contextSuffix() const;
    int64_t windowSamples() const;
    int64_t latencyMs() const;
    int64_t chunkSamples() const;
    int64_t rightSamples() const;

    bool operator==(const UnifiedConfig&) const = default;
};

}  // namespace vocalith
