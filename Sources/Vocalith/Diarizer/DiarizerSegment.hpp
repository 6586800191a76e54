#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "Vocalith/Diarizer/SaturatingFrames.hpp"

namespace vocalith {

// A speech span [startFrame, endFrame) of one speaker slot, in timeline frames.
class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // Times are converted to frames with the given frame duration (rounded half away from zero).
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    const std::string& id() const { return id_; }
    float frameDurationSeconds() const { return frameDurationSeconds_; }

    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool isFinalized;
    float activity;

    float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    // Saturates: pads beyond the frame range can make a span wider than the integer range.
    std::int64_t length() const { return frameMinus(endFrame, startFrame); }
    float duration() const { return frameDurationSeconds_ * static_cast<float>(length()); }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching spans overlap.
    bool overlaps(const DiarizerSegment& other) const {
        return other.endFrame >= startFrame && endFrame >= other.startFrame;
    }
    // Length-weighted mean of the two activities, then the union of the spans.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t toFrame) { endFrame = endFrame > toFrame ? endFrame : toFrame; }
    void extendStart(std::int64_t toFrame) { startFrame = startFrame < toFrame ? startFrame : toFrame; }

    // Equality and order look at the span and the slot only.
    bool operator==(const DiarizerSegment& other) const {
        return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
    }
    std::strong_ordering operator<=>(const DiarizerSegment& other) const {
        if (startFrame != other.startFrame) return startFrame <=> other.startFrame;
        if (endFrame == other.endFrame) return speakerIndex <=> other.speakerIndex;
        return endFrame <=> other.endFrame;
    }

private:
    std::string id_;
    float frameDurationSeconds_;
};

}  // namespace vocalith
