#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vocalith {

// The starting point of the denoising loop: Gaussian noise sized to the longest duration, zero past
// each item's own length, with the matching 0/1 mask.
class Supertonic3LatentSampler {
public:
    Supertonic3LatentSampler() = delete;

    // Uniform numbers in [0, 1).
    using Uniform = std::function<float()>;

    struct Dims {
        int64_t bsz = 0;
        int64_t channels = 0;
        int64_t length = 0;
        bool operator==(const Dims&) const = default;
    };
    struct Sample {
        std::vector<float> noisyLatent;  // bsz x channels x length, row-major
        std::vector<float> latentMask;   // bsz x length
        Dims dims;
    };

    // The platform's random source: 24 random bits per value, never seeded to a fixed value.
    static float systemUniform();

    // Throws inferenceFailed for a non-positive geometry, a duration that is not a finite number of
    // samples, or a latent too large to allocate sensibly.
    static Sample sampleNoisyLatent(const std::vector<float>& durations, int64_t sampleRate, int64_t baseChunkSize,
                                    int64_t chunkCompress, int64_t latentDim, const Uniform& rng = systemUniform);
    static std::vector<float> mask(const std::vector<int64_t>& lengths, int64_t maxLen);
};

}  // namespace vocalith
