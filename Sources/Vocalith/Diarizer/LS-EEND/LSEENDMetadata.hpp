#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vocalith {

// The settings every LS-EEND build carries as JSON under its model metadata's "config" entry.
struct LSEENDMetadata {
    std::int64_t chunkSize = 0;  // output frames per model call
    float frameDurationSeconds = 0;
    std::int64_t maxSpeakers = 0;  // slots read from each output frame
    std::int64_t sampleRate = 0;
    std::int64_t maxNspks = 0;  // slots of the decoder state
    std::int64_t hopLength = 0;
    std::int64_t winLength = 0;
    std::int64_t nMels = 0;
    std::int64_t contextSize = 0;  // feature frames of context on each side of a chunk
    std::int64_t subsampling = 0;  // feature frames per output frame
    std::int64_t convDelay = 0;    // output frames by which the output lags the input
    std::int64_t nUnits = 0;
    std::int64_t nHeads = 0;
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // Feature frames of one model input.
    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two not below the window; 0 for a non-positive window.
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nHeads > 0 ? nUnits / nHeads : 0; }
    std::int64_t samplesPerChunk() const { return hopLength * subsampling * chunkSize; }

    // Keys in snake case or camel case; every field is required. Throws LSEENDError
    // (initializationFailed) naming the key that is missing or of the wrong type, and for values no
    // model could have been built with (see validate).
    static LSEENDMetadata fromJson(std::string_view text);
    // Camel-case keys.
    std::string toJson() const;
    // Throws LSEENDError (initializationFailed) unless every size is positive (convDelay may be 0), the
    // context covers the subsampling, the width splits into heads and no derived size is absurdly large:
    // the front end and the state shapes divide and allocate by these values.
    void validate() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

}  // namespace vocalith
