#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vocalith {

// The model set's "tts.json": the audio and latent geometry the synthesizer computes with.
struct Supertonic3Config {
    struct AEConfig {
        int64_t sampleRate = 44100;
        int64_t baseChunkSize = 512;
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        int64_t chunkCompressFactor = 6;
        int64_t latentDim = 24;
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }

    // Every member must be a whole number from 1 to 2^31 - 1 (the sample rate at most 384 kHz): the
    // geometry divides by these and multiplies them together, so zero, negative or huge values are
    // refused with configLoadFailed.
    static Supertonic3Config decode(std::string_view json);
    std::string encode() const;

    bool operator==(const Supertonic3Config&) const = default;
};

}  // namespace vocalith
