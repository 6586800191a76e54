#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// Seeded standard normal values (SplitMix64 and Box-Muller), so that one seed always gives one voice.
struct StyleTTS2NoiseSource {
    static constexpr uint64_t defaultSeed = 0xDEADBEEFCAFEBABEull;

    uint64_t state = defaultSeed;

    // Seed 0 stands for the default seed.
    explicit StyleTTS2NoiseSource(uint64_t seed) : state(seed == 0 ? defaultSeed : seed) {}

    // Advances the state by exactly two steps.
    float nextGaussian();
    std::vector<float> nextGaussianArray(int count);

    // One step of the published SplitMix64 generator: advances `state` and returns the mixed word.
    static uint64_t nextSplitMix64(uint64_t& state);

private:
    double nextUniform();
};

}  // namespace vocalith
