#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace quillet {

// Hands blocks of captured samples from a real-time thread to a worker without locking or allocating
// on the real-time side: one producer, one consumer, fixed capacity. A block that does not fit is
// dropped whole and counted; the consumer's clocked track then sees the gap in the host times.
class SampleRing {
public:
    struct Block {
        std::vector<float> samples;
        int channels = 1;
        double rate = 0;
        double hostTime = 0;
        float peak = 0;
    };

    SampleRing(std::size_t sampleCapacity, std::size_t blockCapacity);

    // Producer side: never blocks, never allocates. False when the block was dropped.
    bool push(std::span<const float> samples, int channels, double rate, double hostTime, float peak = 0);
    // Consumer side: the oldest block into `block` (its buffer reused), or false when empty.
    bool pop(Block& block);

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Header {
        std::size_t count = 0;
        int channels = 1;
        double rate = 0;
        double hostTime = 0;
        float peak = 0;
    };

    std::vector<float> samples_;
    std::vector<Header> headers_;
    // Monotonic counters; positions are taken modulo the capacities.
    std::atomic<std::uint64_t> sampleHead_{0}, sampleTail_{0};
    std::atomic<std::uint64_t> headerHead_{0}, headerTail_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace quillet
