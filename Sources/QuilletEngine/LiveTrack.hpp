#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillet {

// The live-line segmenter of one source: 16 kHz samples handed in by the capturer are cut into
// utterances on a loudness threshold, in 100 ms frames. The capturer and the transcriber's loop share
// only the queue of pending pieces; everything else belongs to the loop.
class LiveTrack {
public:
    enum class Step { idle, partial, final };

    static constexpr std::size_t frameSamples = 1600;
    static constexpr std::size_t prerollSamples = 4800;
    static constexpr std::size_t maxUtteranceSamples = 192'000;
    static constexpr std::size_t partialEvery = 12'800;
    static constexpr std::int64_t endAfterQuietMs = 700;

    LiveTrack(std::string source, std::string prefix, float threshold)
        : source_(std::move(source)), prefix_(std::move(prefix)), threshold_(threshold) {}

    // Queues samples whose last one was captured at `capturedAt`; times count from `startedAt`.
    void append(std::span<const float> samples, std::chrono::system_clock::time_point capturedAt,
                std::chrono::system_clock::time_point startedAt);
    // Feeds the queued samples through the segmenter. After `final` the samples not yet segmented stay
    // queued, in front of newer ones.
    Step advance();

    // The loop's bookkeeping after a line.
    void markPartial() { lastPartialSamples_ = utterance_.size(); }
    void endUtterance();

    const std::string& source() const { return source_; }
    const std::optional<std::string>& id() const { return id_; }
    const std::vector<float>& utterance() const { return utterance_; }
    std::int64_t startMs() const { return startMs_; }

private:
    struct Piece {
        std::vector<float> samples;
        std::int64_t startMs = 0;
    };

    Step feed(std::span<const float> frame, std::int64_t atMs);

    std::string source_;
    std::string prefix_;
    float threshold_;
    std::mutex lock_;
    std::deque<Piece> pending_;  // guarded by lock_
    std::vector<float> frame_;
    std::int64_t frameMs_ = 0;
    std::vector<float> preroll_;
    std::vector<float> utterance_;
    std::int64_t startMs_ = 0;
    std::int64_t quietMs_ = 0;
    std::int64_t count_ = 0;
    std::optional<std::string> id_;
    std::size_t lastPartialSamples_ = 0;
};

}  // namespace quillet
