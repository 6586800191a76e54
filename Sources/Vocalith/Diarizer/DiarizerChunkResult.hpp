#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// One batch of frame-major probabilities: frames that are settled, then a look-ahead a later chunk revises.
struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount = 0;
    std::int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount = 0;

    DiarizerChunkResult() = default;
    DiarizerChunkResult(std::int64_t startFrame_, std::vector<float> finalizedPredictions_,
                        std::int64_t finalizedFrameCount_, std::vector<float> tentativePredictions_,
                        std::int64_t tentativeFrameCount_)
        : finalizedPredictions(std::move(finalizedPredictions_)), finalizedFrameCount(finalizedFrameCount_),
          startFrame(startFrame_), tentativePredictions(std::move(tentativePredictions_)),
          tentativeFrameCount(tentativeFrameCount_) {}

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // Frames count from the chunk's first finalized (or tentative) frame; anything outside answers 0.
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
        return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
    }
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
        return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
    }

private:
    static float lookup(const std::vector<float>& values, std::int64_t frames, std::int64_t speaker,
                        std::int64_t frame, std::int64_t numSpeakers) {
        if (speaker < 0 || frame < 0 || frame >= frames || speaker >= numSpeakers) return 0;
        // Bounded by the array in frames first, so the index below cannot overflow.
        const auto framesThere = static_cast<std::int64_t>(values.size()) / numSpeakers;
        if (frame >= framesThere) return 0;
        return values[static_cast<std::size_t>(frame * numSpeakers + speaker)];
    }
};

}  // namespace vocalith
