/*
 * Turns per-frame speaker probabilities into speech segments for each slot, using an onset and
 * offset threshold, padding on both sides, and minimum on and off lengths. updateSegments walks
 * each slot's frames from finalizedCursorFrame_, carrying run state in that slot's SegmentScratch.
 * A finalized pass writes the scratch back. A tentative pass works on a copy, so the next chunk
 * recomputes the look-ahead from the same state. emit hands each segment to the output list and,
 * when storeSegments is set, to the slot's speaker. Callers run the finalized pass before
 * advancing the cursor and the tentative pass after it.
 */
#include <cstdint>
#include <vector>

#include "Vocalith/Diarizer/DiarizerTimeline.hpp"
#include "Vocalith/Diarizer/SaturatingFrames.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"

namespace vocalith {
namespace {

// A count of zero gives 0 rather than the NaN of 0/0.
float meanActivity(float sum, std::int64_t count) { return count >= 1 ? sum / static_cast<float>(count) : 0.0f; }

}  // namespace

void DiarizerTimeline::emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                            float activity, std::vector<DiarizerSegment>& output) {
    DiarizerSegment segment(slot, startFrame, endFrame, finalized, config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        // A slot that gets a segment before any speaker was bound to it receives a new speaker
        // with a random id.
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(AtomicFile::randomUUID(), slot);
        speaker->append(segment);
    }
    output.push_back(std::move(segment));
}

void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& emittingFinalizedTo,
                                      std::vector<DiarizerSegment>& emittingTentativeTo) {
    // Empty predictions still run when addTrailingTentative is set, so a run left open in the
    // scratch can be reported as a trailing tentative segment.
    if (predictions.empty() && !addTrailingTentative) return;
    const std::int64_t slots = config_.numSpeakers;
    if (slots <= 0) return;
    auto& output = isFinalized ? emittingFinalizedTo : emittingTentativeTo;
    // Integer division: values that do not fill a whole frame are ignored.
    const auto frames = static_cast<std::int64_t>(predictions.size()) / slots;
    const std::int64_t first = finalizedCursorFrame_;
    const std::int64_t batchEnd = framePlus(first, frames);
    const std::int64_t padSum = framePlus(config_.onsetPadFrames, config_.offsetPadFrames);
    // Lengths are measured with both pads included. For example, onset pad 2, offset pad 3 and
    // minFramesOn 5 require 10 padded frames.
    const std::int64_t minLen = framePlus(padSum, config_.minFramesOn);
    // A pending segment ending at or after this frame is held, because a run starting in the next
    // batch could still merge with it. Example: batchEnd 100, minFramesOff 4 and pads totalling 5
    // give 91, so an end of 91 waits while an end of 90 is emitted.
    const std::int64_t holdFrom = frameMinus(frameMinus(batchEnd, config_.minFramesOff), padSum);
    const auto eval = evaluationFunction(config_.activityType);

    for (std::int64_t slot = 0; slot < slots; ++slot) {
        // A copy: only the finalized pass stores it back.
        SegmentScratch w = scratches_[static_cast<std::size_t>(slot)];
        for (std::int64_t i = 0; i < frames; ++i) {
            const std::int64_t frame = framePlus(first, i);
            const float p = predictions[static_cast<std::size_t>(i * slots + slot)];
            if (w.speaking) {
                if (p >= config_.offsetThreshold) {
                    w.unmergedActiveFrameCount += 1;
                    w.unmergedActivitySum += eval(p);
                    continue;
                }
                // Below the offset threshold, or NaN: the run ends here.
                const std::int64_t paddedEnd = framePlus(frame, config_.offsetPadFrames);
                w.speaking = false;
                if (paddedEnd < framePlus(w.unmergedStartFrame, minLen)) {
                    // Too short: dropped. A segment the run had reopened is pending again with its old end.
                    w.hasSegment = w.endFrame != SegmentScratch::none && w.endFrame >= framePlus(w.startFrame, minLen);
                } else {
                    // The accepted run joins the pending segment. startFrame is left alone, so a
                    // run that reopened an earlier segment extends that segment.
                    w.activeFrameCount += w.unmergedActiveFrameCount;
                    w.activitySum += w.unmergedActivitySum;
                    w.endFrame = paddedEnd;
                    w.hasSegment = true;
                }
            } else if (p > config_.onsetThreshold) {
                const std::int64_t paddedStart = frameMinus(frame, config_.onsetPadFrames);
                w.unmergedStartFrame = paddedStart;
                w.unmergedActiveFrameCount = 1;
                w.unmergedActivitySum = eval(p);
                w.speaking = true;
                if (w.hasSegment) {
                    w.hasSegment = false;
                    // Example: pending end 50 and minFramesOff 4. A new run padded to start at 56
                    // (54 < 56) closes the old segment. One starting at 54 merges, leaving the old
                    // start and sums in place.
                    if (framePlus(w.endFrame, config_.minFramesOff) < paddedStart) {
                        emit(slot, w.startFrame, w.endFrame, isFinalized, meanActivity(w.activitySum, w.activeFrameCount),
                             output);
                        w.activitySum = 0;
                        w.activeFrameCount = 0;
                        w.startFrame = paddedStart;
                    }
                } else {
                    w.startFrame = paddedStart;
                }
            }
        }

        if (isFinalized) {
            // Segments near the batch end stay pending in the scratch and are emitted by a later
            // finalized pass.
            if (w.hasSegment && w.endFrame < holdFrom) {
                emit(slot, w.startFrame, w.endFrame, true, meanActivity(w.activitySum, w.activeFrameCount), output);
                w.hasSegment = false;
                w.activitySum = 0;
                w.activeFrameCount = 0;
            }
            scratches_[static_cast<std::size_t>(slot)] = w;
        } else if (w.hasSegment) {
            emit(slot, w.startFrame, w.endFrame, false, meanActivity(w.activitySum, w.activeFrameCount), output);
        } else if (w.speaking && addTrailingTentative) {
            // The open run is treated as ending at the batch end plus the offset pad.
            const std::int64_t trailingEnd = framePlus(batchEnd, config_.offsetPadFrames);
            if (trailingEnd >= framePlus(w.startFrame, minLen)) {
                std::int64_t end = w.endFrame;
                std::int64_t count = w.activeFrameCount;
                float sum = w.activitySum;
                // When the run alone is too short but the segment it reopened is long enough, the
                // old end and sums are reported without the run.
                if (trailingEnd >= framePlus(w.unmergedStartFrame, minLen)) {
                    end = trailingEnd;
                    count += w.unmergedActiveFrameCount;
                    sum += w.unmergedActivitySum;
                }
                emit(slot, w.startFrame, end, false, meanActivity(sum, count), output);
            }
        }
    }
}

}  // namespace vocalith
