#include "QuilletEngine/SampleRing.hpp"

#include <algorithm>

namespace quillet {

SampleRing::SampleRing(std::size_t sampleCapacity, std::size_t blockCapacity)
    : samples_(std::max<std::size_t>(sampleCapacity, 1)), headers_(std::max<std::size_t>(blockCapacity, 1)) {}

bool SampleRing::push(std::span<const float> samples, int channels, double rate, double hostTime, float peak) {
    const std::uint64_t head = sampleHead_.load(std::memory_order_relaxed);
    const std::uint64_t tail = sampleTail_.load(std::memory_order_acquire);
    const std::uint64_t blockHead = headerHead_.load(std::memory_order_relaxed);
    const std::uint64_t blockTail = headerTail_.load(std::memory_order_acquire);
    if (samples.size() > samples_.size() - (head - tail) || blockHead - blockTail >= headers_.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const std::size_t capacity = samples_.size();
    const std::size_t at = static_cast<std::size_t>(head % capacity);
    const std::size_t first = std::min(samples.size(), capacity - at);
    std::copy_n(samples.begin(), first, samples_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), samples_.begin());
    headers_[static_cast<std::size_t>(blockHead % headers_.size())] = {samples.size(), channels, rate, hostTime, peak};
    sampleHead_.store(head + samples.size(), std::memory_order_release);
    headerHead_.store(blockHead + 1, std::memory_order_release);
    return true;
}

bool SampleRing::pop(Block& block) {
    const std::uint64_t blockTail = headerTail_.load(std::memory_order_relaxed);
    if (headerHead_.load(std::memory_order_acquire) == blockTail) return false;
    const Header header = headers_[static_cast<std::size_t>(blockTail % headers_.size())];
    const std::uint64_t tail = sampleTail_.load(std::memory_order_relaxed);
    const std::size_t capacity = samples_.size();
    const std::size_t at = static_cast<std::size_t>(tail % capacity);
    const std::size_t first = std::min(header.count, capacity - at);
    block.samples.resize(header.count);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at), first, block.samples.begin());
    std::copy_n(samples_.begin(), header.count - first, block.samples.begin() + static_cast<std::ptrdiff_t>(first));
    block.channels = header.channels;
    block.rate = header.rate;
    block.hostTime = header.hostTime;
    block.peak = header.peak;
    sampleTail_.store(tail + header.count, std::memory_order_release);
    headerTail_.store(blockTail + 1, std::memory_order_release);
    return true;
}

}  // namespace quillet
