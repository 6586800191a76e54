#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vocalith {

// xoshiro256** seeded through SplitMix64: the engine's one source of noise, so that a seed repeats a voice's
// output exactly. A plain value owned by one generator or session.
class SeededRNG {
public:
    using result_type = uint64_t;

    explicit SeededRNG(uint64_t seed) {
        for (uint64_t k = 0; k < 4; ++k) {
            uint64_t z = seed + (k + 1) * 0x9E3779B97F4A7C15ULL;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            state_[k] = z ^ (z >> 31);
        }
    }

    uint64_t next() {
        const uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }
    uint64_t operator()() { return next(); }
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return std::numeric_limits<uint64_t>::max(); }

    const std::array<uint64_t, 4>& state() const { return state_; }
    bool operator==(const SeededRNG&) const = default;

    // A uniform integer in 0...2^24 from 32-bit words, by multiply-and-reject.
    template <class Generator>
    static uint32_t uniform24(Generator& generator) {
        constexpr uint64_t bound = (uint64_t{1} << 24) + 1;
        constexpr uint32_t threshold = static_cast<uint32_t>((uint64_t{1} << 32) % bound);  // 16,776,961
        // Each try is rejected with probability below 0.4 %; the cap only stops a broken generator.
        for (int attempt = 0;; ++attempt) {
            const uint64_t m = static_cast<uint64_t>(static_cast<uint32_t>(generator.next())) * bound;
            if (static_cast<uint32_t>(m) >= threshold || attempt == 1'000'000) return static_cast<uint32_t>(m >> 32);
        }
    }

    // One normal value scaled by the square root of the temperature (Box-Muller, cosine branch).
    template <class Generator>
    static float gaussian(Generator& generator, float temperature) {
        const float r1 = static_cast<float>(uniform24(generator));
        const float r2 = static_cast<float>(uniform24(generator));
        const float u1 = r1 * 0x1p-24f + 0x1p-149f;  // never 0
        const float u2 = r2 * 0x1p-24f;
        // Twice the float below pi: one unit below the float nearest 2 pi.
        const float twoPiDown = std::bit_cast<float>(uint32_t{0x40C90FDA});
        const float a = std::sqrt(std::log(u1) * -2.0f);
        const float c = std::cos(u2 * twoPiDown);
        return std::sqrt(temperature) * (a * c);
    }

    template <class Generator, size_t N = 32>
    static std::array<float, N> noiseVector(Generator& generator, float temperature) {
        std::array<float, N> noise{};
        for (float& value : noise) value = gaussian(generator, temperature);
        return noise;
    }

private:
    static constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::array<uint64_t, 4> state_{};
};

}  // namespace vocalith
