#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

// Seeded standard normal values: SplitMix64 draws turned into pairs by Box-Muller in single precision,
// the cosine value first and the sine value next. A draw x becomes ((x >> 40) + 1) / 2^24, which is never
// 0, so the logarithm stays finite. Seed 0 stands for the SplitMix64 increment. The engines differ only in
// the single-precision 2π they scale the angle by.
class TtsGaussianNoise {
public:
    static constexpr uint64_t increment = 0x9E3779B97F4A7C15ull;

    TtsGaussianNoise(uint64_t seed, float twoPi) : state_(seed == 0 ? increment : seed), twoPi_(twoPi) {}

    float next();
    void fill(std::span<float> out);
    std::vector<float> values(size_t count);

private:
    float uniform();

    uint64_t state_;
    float twoPi_;
    float spare_ = 0.0f;
    bool hasSpare_ = false;
};

}  // namespace vocalith
