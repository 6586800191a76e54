/*
 * Builds diarization segments and merges them. The constructor gives every segment a fresh random
 * id, so two segments with the same span and slot compare equal yet keep distinct ids. fromTimes
 * converts seconds to frames through secondsToFrames. absorb folds another segment into this one.
 */
#include "Vocalith/Diarizer/DiarizerSegment.hpp"

#include <algorithm>

#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"

namespace vocalith {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex_, std::int64_t startFrame_, std::int64_t endFrame_,
                                 bool finalized, float frameDurationSeconds, float activity_)
    : speakerIndex(speakerIndex_), startFrame(startFrame_), endFrame(endFrame_), isFinalized(finalized),
      activity(activity_), id_(AtomicFile::randomUUID()), frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                           bool finalized, float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, secondsToFrames(startTime, frameDurationSeconds),
                           secondsToFrames(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const auto ownLength = static_cast<float>(length());
    const auto otherLength = static_cast<float>(other.length());
    const float total = ownLength + otherLength;
    // Example: 10 frames at activity 0.8 absorbing 30 frames at 0.4 gives (8 + 12) / 40 = 0.5.
    // When both lengths are zero the result is 0, not a division by zero.
    activity = total > 0 ? (activity * ownLength + other.activity * otherLength) / total : 0;
    // The spans need not overlap: any gap between them becomes part of the merged segment.
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

}  // namespace vocalith
