#pragma once

#include <cmath>
#include <cstdint>

namespace vocalith {

// The seeded generator behind every sampled token and noise value of the Chatterbox engines: one per
// synthesis, advanced in turn by the sampler and both noise generators, so a seed reproduces a run.
struct SplitMix64 {
    uint64_t state = 0;

    explicit SplitMix64(uint64_t seed) : state(seed) {}

    uint64_t next() {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // In [0, 1), from the top 53 bits.
    double nextUnit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // Box-Muller, cosine half only; the radius draw is kept above zero so the logarithm stays finite.
    double nextGaussian() {
        double u1 = nextUnit();
        if (u1 < 1e-12) u1 = 1e-12;
        const double u2 = nextUnit();
        return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
    }
};

}  // namespace vocalith
