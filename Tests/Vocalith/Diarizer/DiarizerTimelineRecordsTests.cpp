/*
 * Tests the diarizer timeline records: config presets and seconds-to-frames conversion, activity
 * functions, bounds-checked probability lookups in a chunk result, segment ordering and merging, a
 * speaker's finalized and tentative segment lists with snapshots, and the error messages. Many
 * cases trace division by the frame duration and rounding, or check that out-of-range indices and
 * saturated spans give 0 or the integer maximum.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Vocalith/Diarizer/DiarizerChunkResult.hpp"
#include "Vocalith/Diarizer/DiarizerSegment.hpp"
#include "Vocalith/Diarizer/DiarizerSpeaker.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineError.hpp"

using namespace vocalith;

TEST(DiarizerTimelineConfig, PresetsAndSecondsForm) {
    // The preset sets thresholds of 0.5, zero pads and minimum frames, no stored-frame cap, and
    // sigmoid activity. sortformerDefault is exactly the preset with 4 slots and 0.08 s frames.
    const auto config = DiarizerTimelineConfig::defaults(2, 0.04f);
    EXPECT_EQ(config.numSpeakers, 2);
    EXPECT_FLOAT_EQ(config.frameDurationSeconds, 0.04f);
    EXPECT_EQ(config.onsetThreshold, 0.5f);
    EXPECT_EQ(config.offsetThreshold, 0.5f);
    EXPECT_EQ(config.onsetPadFrames + config.offsetPadFrames + config.minFramesOn + config.minFramesOff, 0);
    EXPECT_FALSE(config.maxStoredFrames);
    EXPECT_EQ(config.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(config.storeSegments);
    EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault(), DiarizerTimelineConfig::defaults(4, 0.08f));

    // Absent slot count and frame duration become 1 and 0.08 s; halves round away from zero.
    const auto seconds = DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.6f, 0.4f, 0.5f, 0.0f,
                                                             0.2f, 0.12f, DiarizerActivityType::logits, 7, false);
    EXPECT_EQ(seconds.numSpeakers, 1);
    EXPECT_FLOAT_EQ(seconds.frameDurationSeconds, 0.08f);
    // Each value is seconds divided by 0.08: 0.5 s gives 6.25, rounded to 6.
    EXPECT_EQ(seconds.onsetPadFrames, 6);  // 6.25
    EXPECT_EQ(seconds.minFramesOn, 3);     // 2.5
    EXPECT_EQ(seconds.minFramesOff, 2);    // 1.5
    // The minimum off duration is read back from the stored frames, 2 × 0.08 = 0.16, not the 0.12
    // that was passed in.
    EXPECT_NEAR(seconds.minDurationOff(), 0.16f, 1e-6);
    EXPECT_EQ(seconds.maxStoredFrames, 7);

    // A setter converts with the frame duration in force at the time of the write.
    auto changed = DiarizerTimelineConfig::defaults(1, 0.01f);
    // 0.05 / 0.01 = 5 frames; changing frameDurationSeconds afterwards leaves the stored count at
    // 5.
    changed.setOffsetPadSeconds(0.05f);
    EXPECT_EQ(changed.offsetPadFrames, 5);
    changed.frameDurationSeconds = 0.1f;
    EXPECT_EQ(changed.offsetPadFrames, 5);
    // A zero frame duration and a NaN time both give 0 frames instead of an infinite or NaN count.
    EXPECT_EQ(secondsToFrames(1.0f, 0.0f), 0);
    EXPECT_EQ(secondsToFrames(NAN, 0.08f), 0);
}

TEST(DiarizerTimelineConfig, ActivityFunctions) {
    // The logits function gives 0 at 0.5 and finite values of opposite sign at 1 and 0. The
    // sigmoid function returns its input unchanged.
    const auto logits = evaluationFunction(DiarizerActivityType::logits);
    EXPECT_FLOAT_EQ(logits(0.5f), 0.0f);
    EXPECT_NEAR(logits(1.0f), 13.8155f, 0.05);  // float arithmetic near 1
    EXPECT_NEAR(logits(0.0f), -13.8155f, 0.05);
    EXPECT_EQ(evaluationFunction(DiarizerActivityType::sigmoids)(0.3f), 0.3f);
}

TEST(DiarizerChunkResult, LookupsAnswerZeroOutsideTheChunk) {
    // The chunk starts at frame 5, with 2 finalized frames and 1 tentative frame, so the tentative
    // frames start at 5 + 2 = 7. Values are laid out as frame × slots + speaker: speaker 1 at
    // frame 1 with 3 slots reads index 4, which holds 4. A speaker index of 3 or more, or a frame
    // index of 2 or more, answers 0.
    const DiarizerChunkResult chunk(5, {0, 1, 2, 3, 4, 5}, 2, {9, 8, 7}, 1);
    EXPECT_EQ(chunk.tentativeStartFrame(), 7);
    EXPECT_EQ(chunk.probability(1, 1, 3), 4);
    EXPECT_EQ(chunk.probability(3, 0, 3), 0);
    EXPECT_EQ(chunk.probability(0, 2, 3), 0);
    // Index 0 × 3 + 2 = 2 in the tentative array {9, 8, 7} holds 7; frame 1 is past the single
    // tentative frame, so it answers 0.
    EXPECT_EQ(chunk.tentativeProbability(2, 0, 3), 7);
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 3), 0);
    // A frame count larger than the array never reads past it.
    const DiarizerChunkResult lying(0, {1, 2}, 10, {}, 0);
    EXPECT_EQ(lying.probability(0, 5, 2), 0);
    // Nor does an index whose product with the slot count would wrap back into the array.
    const DiarizerChunkResult huge(0, {1, 2}, std::numeric_limits<std::int64_t>::max(), {}, 0);
    // 4 × 2^62 wraps to 0 in 64 bits, and adding speaker 1 would land on index 1 of the array, yet
    // the lookup still answers 0.
    EXPECT_EQ(huge.probability(1, 4, std::int64_t{1} << 62), 0);
}

TEST(DiarizerSegment, SpansOrderAndMerge) {
    const DiarizerSegment a(1, 10, 20, false, 0.08f);
    const DiarizerSegment b(1, 20, 30, false, 0.08f);
    const DiarizerSegment c(1, 21, 30, false, 0.08f);
    // Spans include their end frame, so [10, 20] and [20, 30] share frame 20, while a span
    // starting at 21 does not overlap.
    EXPECT_TRUE(a.overlaps(b));
    EXPECT_FALSE(a.overlaps(c));
    EXPECT_NE(a.id(), DiarizerSegment(1, 10, 20, false, 0.08f).id());
    // Each construction gets a fresh id, and equality ignores the id, the finalized flag, the
    // frame duration and the activity.
    EXPECT_EQ(a, DiarizerSegment(1, 10, 20, true, 0.04f, 0.3f));
    // Start is 10 × 0.08 = 0.8 s, and the duration is (20 - 10) × 0.08 = 0.8 s.
    EXPECT_FLOAT_EQ(a.startTime(), 0.8f);
    EXPECT_FLOAT_EQ(a.duration(), 0.8f);
    EXPECT_EQ(a.speakerLabel(), "Speaker 1");

    // Segments order by start frame, then end frame, then speaker index: the speaker only decides
    // when both frames match.
    EXPECT_LT(DiarizerSegment(1, 5, 10, false, 1), DiarizerSegment(2, 5, 10, false, 1));
    EXPECT_LT(DiarizerSegment(9, 5, 12, false, 1), DiarizerSegment(0, 5, 15, false, 1));
    EXPECT_LT(DiarizerSegment(9, 4, 50, false, 1), DiarizerSegment(0, 5, 6, false, 1));

    DiarizerSegment merged(0, 0, 10, true, 0.08f, 1.0f);
    const std::string id = merged.id();
    // Absorbing takes the union of the frames, 0 to 30. The activity fits a length-weighted mean,
    // (10 × 1.0 + 10 × 0.5) / 20 = 0.75. The receiver keeps its speaker, its finalized flag and
    // its id.
    merged.absorb(DiarizerSegment(3, 20, 30, false, 0.08f, 0.5f));
    EXPECT_EQ(merged.startFrame, 0);
    EXPECT_EQ(merged.endFrame, 30);
    EXPECT_FLOAT_EQ(merged.activity, 0.75f);
    EXPECT_EQ(merged.speakerIndex, 0);
    EXPECT_TRUE(merged.isFinalized);
    EXPECT_EQ(merged.id(), id);
    DiarizerSegment empty(0, 4, 4, true, 0.08f, 1.0f);
    // Two zero-length spans give zero total weight, and the activity becomes 0 rather than NaN.
    empty.absorb(DiarizerSegment(0, 4, 4, true, 0.08f, 1.0f));
    EXPECT_EQ(empty.activity, 0.0f);

    const auto timed = DiarizerSegment::fromTimes(0, 0.2f, 0.5f, false, 0.08f);
    // 0.2 / 0.08 = 2.5 rounds to 3, and 0.5 / 0.08 = 6.25 rounds to 6.
    EXPECT_EQ(timed.startFrame, 3);
    EXPECT_EQ(timed.endFrame, 6);

    // Both pads saturated give a span wider than the integer range: its length stays at the top.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    DiarizerSpeaker wide("w", 0);
    wide.appendFinalized(DiarizerSegment(0, -top, top, true, 0.08f));
    wide.appendTentative(DiarizerSegment(0, 0, top, false, 0.08f));
    EXPECT_EQ(wide.lastSegment()->length(), top);
    EXPECT_EQ(wide.finalizedSegments()[0].length(), top);
    // The speech-frame total top + top also saturates at top.
    EXPECT_EQ(wide.numSpeechFrames(), top);
}

TEST(DiarizerSpeaker, ListsPopsAndSnapshots) {
    DiarizerSpeaker speaker("id-1", 3);
    // Until renamed, the description is built from the index.
    EXPECT_EQ(speaker.description(), "Speaker 3");
    speaker.rename("Ada");
    EXPECT_EQ(speaker.description(), "Ada");

    speaker.append(DiarizerSegment(3, 0, 4, true, 0.5f));
    speaker.append(DiarizerSegment(3, 6, 8, true, 0.5f));
    EXPECT_EQ(speaker.popLast()->startFrame, 6);  // finalized only: the last finalized one
    // Only the [0, 4] finalized segment and this tentative one remain: 4 + 3 = 7 frames, and 7 ×
    // 0.5 = 3.5 s.
    speaker.append(DiarizerSegment(3, 10, 13, false, 0.5f));
    EXPECT_EQ(speaker.segmentCount(), 2u);
    EXPECT_EQ(speaker.numSpeechFrames(), 7);
    EXPECT_FLOAT_EQ(speaker.speechDuration(), 3.5f);
    // A false predicate removes nothing, and a throwing predicate propagates its exception with
    // the count unchanged.
    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }));
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 2u);

    const auto snapshot = speaker.takeSnapshot();
    // finalize moves the tentative segment into the finalized list but leaves its own isFinalized
    // flag false.
    speaker.finalize();
    const auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 2u);
    EXPECT_EQ(finalized.back().startFrame, 10);
    EXPECT_FALSE(finalized.back().isFinalized);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);

    speaker.rename("Grace");
    speaker.reassign(1);
    // With true, the segments and the index come back from the snapshot while the current name
    // stays. With false, the name is restored too.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.description(), "Grace");
    EXPECT_EQ(speaker.index(), 3);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1u);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), "Ada");

    // A speaker built from a snapshot gets a new id but holds the snapshot's single finalized
    // segment. reset then clears the segments and keeps the name.
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.finalizedSegmentCount(), 1u);
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.name(), "Ada");
}

TEST(DiarizerTimelineError, Messages) {
    // Both messages embed the prediction count and the speaker count in that order.
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).what(),
                 "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(5, 2).description(),
              "The number of tentative predictions (5) isn't a multiple of the speaker count (2).");
}
