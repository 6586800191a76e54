/*
 * Exercises the diarizer timeline through its public calls: feeding finalized and tentative
 * probabilities, looking values up by slot and frame, naming, replacing and removing speakers,
 * finalizing, resetting, rebuilding, snapshotting and rolling back. Predictions are flat arrays
 * laid out frame by frame with one value per speaker slot, so with three slots frame f, slot s
 * sits at index f*3+s. Several tests check that a rejected call leaves every count and array as it
 * was, and that odd cursors or chunk frame counts are clamped rather than wrapped. One test drives
 * feeding, naming and reading from three threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Vocalith/Diarizer/DiarizerTimeline.hpp"

using namespace vocalith;

namespace {

// Default configuration with `count` speaker slots and 0.08 per frame; duration() multiplies the
// frame count by that value, as the 12-frame check below shows.
DiarizerTimelineConfig slots(std::int64_t count) { return DiarizerTimelineConfig::defaults(count, 0.08f); }

}  // namespace

// Arrays that don't split into whole frames must be refused before anything is stored.
TEST(DiarizerTimeline, MisalignedCountsChangeNothing) {
    DiarizerTimeline timeline(slots(3));
    // One finalized and one tentative frame, slot 0 speaking in both, so slot 0 holds one
    // tentative segment to compare against after the failures.
    timeline.addPredictions({0.9f, 0.1f, 0.1f}, {0.9f, 0.1f, 0.1f});
    const auto before = timeline.takeSnapshot();
    try {
        // Seven values over three slots is not a whole number of frames; the error reports the
        // finalized count and the slot count.
        timeline.addPredictions(std::vector<float>(7, 0.9f), std::vector<float>(5, 0.9f));
        FAIL() << "no error";
    } catch (const DiarizerTimelineError& error) {
        EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
        EXPECT_EQ(error.count(), 7);
        EXPECT_EQ(error.numSpeakers(), 3);
    }
    // One tentative value over three slots is misaligned too, and rebuild must throw without first
    // clearing the timeline.
    EXPECT_THROW(timeline.rebuild({}, {1}, true, false), DiarizerTimelineError);
    // Two values over three slots also fail in whole-recording construction.
    EXPECT_THROW(DiarizerTimeline({1, 2}, slots(3), true), DiarizerTimelineError);
    // After three refused calls the frame count, both arrays and slot 0's tentative segment are
    // exactly as in the snapshot.
    EXPECT_EQ(timeline.numFinalizedFrames(), 1);
    EXPECT_EQ(timeline.finalizedPredictions(), before.finalizedPredictions);
    EXPECT_EQ(timeline.tentativePredictions(), before.tentativePredictions);
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1u);
}

// Fifteen values over three slots make five finalized frames; maxStoredFrames limits how many
// trailing frames keep their values for lookup, while numFinalizedFrames still counts all five. No
// cap keeps all 15 values; a cap of 0 keeps none, so every frame answers NaN; a cap of 2 keeps
// frames 3 and 4, which is 6 values, so lookups start at frame 3.
TEST(DiarizerTimeline, StoredFramesAndLookups) {
    struct Row {
        std::optional<std::int64_t> maxStoredFrames;
        std::size_t storedValues;
        std::int64_t firstAnswering;
    };
    // The last cap times 3 slots wraps round to 2 values: the cap must be compared in frames.
    for (const Row& row : std::vector<Row>{{std::nullopt, 15, 0}, {0, 0, 5}, {2, 6, 3}, {6148914691236517206, 15, 0}}) {
        auto config = slots(3);
        config.maxStoredFrames = row.maxStoredFrames;
        DiarizerTimeline timeline(config);
        std::vector<float> values(15);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
        timeline.addPredictions(values, {});
        EXPECT_EQ(timeline.finalizedPredictions().size(), row.storedValues);
        EXPECT_EQ(timeline.numFinalizedFrames(), 5);
        for (std::int64_t frame = 0; frame < 6; ++frame) {
            const float value = timeline.probability(1, frame);
            if (frame >= row.firstAnswering && frame < 5) {
                // values[i] == i, so slot 1 of frame f holds f*3+1, e.g. frame 4 gives 13.
                EXPECT_EQ(value, static_cast<float>(frame * 3 + 1)) << frame;
            } else {
                EXPECT_TRUE(std::isnan(value)) << frame;
            }
        }
        // Slot 3 does not exist with three slots.
        EXPECT_TRUE(std::isnan(timeline.probability(3, 4)));
    }

    DiarizerTimeline timeline(slots(3));
    // Thirty zeros make finalized frames 0 to 9, and the six tentative values make frames 10 and
    // 11; tentative lookups answer only inside that window, so frame 10, slot 2 is the third value
    // (3) and frame 11, slot 0 the fourth (4).
    timeline.addPredictions(std::vector<float>(30, 0.0f), {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(timeline.tentativeProbability(2, 10), 3);
    EXPECT_EQ(timeline.tentativeProbability(0, 11), 4);
    // Frame 9 is finalized, frame 12 is past the end and slot 3 is out of range; the extreme frame
    // indices must give NaN rather than overflow in the index arithmetic.
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 9)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 12)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(3, 10)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, std::numeric_limits<std::int64_t>::max())));
    EXPECT_TRUE(std::isnan(timeline.probability(0, std::numeric_limits<std::int64_t>::min())));
    // Duration counts finalized and tentative frames together: 10 + 2 = 12 frames of 0.08.
    EXPECT_FLOAT_EQ(timeline.duration(), 12 * 0.08f);
}

// With neither name nor slot, upsertSpeaker fills the next free slot, 0 to 3; once all four are
// taken, an unslotted call and an out-of-range slot both return null. Naming an occupied slot
// keeps that speaker's id. Removing an unknown slot returns null and leaves the count at four;
// removing slot 1 returns its speaker, and a second removal finds nothing.
TEST(DiarizerTimeline, NamedSpeakers) {
    DiarizerTimeline timeline(slots(4));
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        const auto speaker = timeline.upsertSpeaker(std::nullopt, std::nullopt);
        ASSERT_TRUE(speaker);
        EXPECT_EQ(speaker->index(), i);
        ids.push_back(speaker->id());
    }
    EXPECT_FALSE(timeline.upsertSpeaker("Full", std::nullopt));
    EXPECT_FALSE(timeline.upsertSpeaker("Out", 4));
    const auto renamed = timeline.upsertSpeaker("Ada", 1);
    EXPECT_EQ(renamed->id(), ids[1]);
    EXPECT_EQ(renamed->description(), "Ada");
    EXPECT_FALSE(timeline.removeSpeaker(9, true));
    EXPECT_EQ(timeline.speakers().size(), 4u);
    EXPECT_EQ(timeline.removeSpeaker(1, false)->id(), ids[1]);
    EXPECT_FALSE(timeline.removeSpeaker(1, false));
}

// One slot: finalized frames 1 and 2 and tentative frame 3 are speech, so a run is open from frame
// 1 when the speaker is replaced.
TEST(DiarizerTimeline, TransferredRunContinuesForTheNewSpeaker) {
    DiarizerTimeline timeline(slots(1));
    timeline.addPredictions({0.1f, 0.9f, 0.9f}, {0.9f});
    const auto before = timeline.speakers().at(0);
    auto enrolled = std::make_shared<DiarizerSpeaker>("enrolled", 5, "Ada");
    // With transfer on, the open run and the tentative segment move to the new speaker, which
    // takes slot 0, and the old speaker is left with no segments.
    EXPECT_EQ(timeline.upsertSpeaker(enrolled, 0, true), enrolled);
    EXPECT_EQ(enrolled->index(), 0);
    EXPECT_EQ(enrolled->tentativeSegmentCount(), 1u);
    EXPECT_FALSE(before->hasSegments());
    // Frames 3 (speech) and 4 (quiet) close the transferred run: it starts at 1 and ends at 4, the
    // first quiet frame.
    const auto update = timeline.addPredictions({0.9f, 0.1f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0].startFrame, 1);
    EXPECT_EQ(enrolled->finalizedSegments().at(0).endFrame, 4);

    // Without transfer the run is forgotten.
    DiarizerTimeline fresh(slots(1));
    // Three finalized frames with speech in 1 and 2 but no tentative frame; the replacement below
    // is made without transfer.
    fresh.addPredictions({0.1f, 0.9f, 0.9f}, {});
    fresh.upsertSpeaker(std::make_shared<DiarizerSpeaker>("x", 0), 0, false);
    // The new speaker only sees speech from frame 3, the first frame fed after the replacement, so
    // its run starts there, not at 1.
    EXPECT_TRUE(fresh.addPredictions({0.9f, 0.1f}, {}).finalizedSegments.at(0).startFrame == 3);
}

TEST(DiarizerTimeline, FinalizeResetAndRebuild) {
    DiarizerTimeline timeline(slots(1));
    timeline.upsertSpeaker("Ada", 0);
    // Frame 0 speaks, frames 1 to 3 are quiet, and tentative frame 4 speaks, giving two segments
    // once finalize promotes the two tentative frames (3 + 2 = 5).
    timeline.addPredictions({0.9f, 0.1f, 0.1f}, {0.1f, 0.9f});
    timeline.finalize();
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    const auto segments = timeline.speakers().at(0)->finalizedSegments();
    ASSERT_EQ(segments.size(), 2u);
    // The last run is still open at the end of the data, so it is kept but marked as not
    // finalized.
    EXPECT_EQ(segments.back().startFrame, 4);
    EXPECT_FALSE(segments.back().isFinalized);

    const std::string id = timeline.speakers().at(0)->id();
    // reset(true) clears frames and segments but keeps each speaker with its id and name;
    // reset(false) drops the speakers as well.
    timeline.reset(true);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.speakers().at(0)->id(), id);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ada");
    EXPECT_EQ(timeline.numFrames(), 0);
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());

    timeline.upsertSpeaker("Ada", 0);
    timeline.addPredictions({0.9f}, {});
    // Only speakers for which the predicate holds survive; here that is the named one, and its
    // segment from the frame above is cleared.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.name().has_value(); });
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_FALSE(timeline.hasSegments());

    // Rebuild replaces all frames: with these flags the tentative frame is finalized too (4
    // finalized, 0 tentative), while the returned update still describes a chunk of 3 finalized
    // frames from frame 0 plus one tentative segment. Frames 0 and 3 speak, hence two segments,
    // and the named speaker is kept.
    const auto update = timeline.rebuild({0.9f, 0.1f, 0.1f}, {0.9f}, true, true);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    ASSERT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 3);
    EXPECT_EQ(timeline.speakers().at(0)->finalizedSegmentCount(), 2u);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ada");

    // Whole-recording construction gives the same frames and segments as a rebuild.
    const DiarizerTimeline built({0.9f, 0.1f, 0.1f, 0.9f}, slots(1), true);
    EXPECT_EQ(built.numFinalizedFrames(), 4);
    EXPECT_EQ(built.speakers().at(0)->finalizedSegmentCount(), 2u);
}

// The chunk claims to start at frame 100, but its values are placed at the timeline's cursor,
// which is 2 after two quiet frames.
TEST(DiarizerTimeline, ChunkStartFrameIsNotConsulted) {
    DiarizerTimeline timeline(slots(1));
    timeline.addPredictions({0.0f, 0.0f}, {});
    const auto update = timeline.addChunk(DiarizerChunkResult(100, {0.9f, 0.1f}, 2, {}, 0));
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0].startFrame, 2);
    // The cursor moves by the chunk's declared frame count, whatever its array holds; lookups stay within
    // the stored frames, counted back from the cursor.
    timeline.addChunk(DiarizerChunkResult(0, {0.1f}, 40, {}, 0));
    // 2 + 2 + 40 = 44 frames, though only one value came with the last chunk.
    EXPECT_EQ(timeline.numFinalizedFrames(), 44);
    // That single stored value answers for frame 43, the last frame before the cursor.
    EXPECT_EQ(timeline.probability(0, 43), 0.1f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 44)));
    const auto next = timeline.addChunk(DiarizerChunkResult(0, {0.9f, 0.1f}, 2, {}, 0));
    ASSERT_EQ(next.finalizedSegments.size(), 1u);
    EXPECT_EQ(next.finalizedSegments[0].startFrame, 44) << "segments count from the cursor";
    // A negative count never moves the cursor back over finalized frames.
    timeline.addChunk(DiarizerChunkResult(0, {}, -30, {}, 0));
    // The cursor stays at 44 + 2 = 46 rather than dropping by 30.
    EXPECT_EQ(timeline.numFinalizedFrames(), 46);
}

TEST(DiarizerTimeline, SnapshotsAndRollback) {
    // Each pass snapshots after one frame in which slot 0 speaks, then renames slot 0, adds slot 1
    // and feeds more frames before rolling back; keepingSpeakers decides whether the later
    // speakers and names survive the rollback.
    for (const bool keepingSpeakers : {false, true}) {
        DiarizerTimeline timeline(slots(2));
        timeline.upsertSpeaker("Ada", 0);
        timeline.addPredictions({0.9f, 0.1f}, {});
        const auto snapshot = timeline.takeSnapshot();

        timeline.upsertSpeaker("Grace", 0);
        timeline.upsertSpeaker("Second", 1);
        timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {0.9f, 0.9f});
        timeline.rollback(snapshot, keepingSpeakers);

        EXPECT_EQ(timeline.numFinalizedFrames(), 1);
        EXPECT_TRUE(timeline.tentativePredictions().empty());
        const auto speakers = timeline.speakers();
        EXPECT_EQ(speakers.at(0)->name(), keepingSpeakers ? "Grace" : "Ada");
        EXPECT_EQ(speakers.contains(1), keepingSpeakers);
        // The restored building state continues the run of frame 0.
        const auto update = timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
        ASSERT_EQ(update.finalizedSegments.size(), 1u);
        EXPECT_EQ(update.finalizedSegments[0].startFrame, 0);
        EXPECT_EQ(update.finalizedSegments[0].endFrame, 2);
    }

    DiarizerTimeline source(slots(1));
    source.addPredictions({0.9f, 0.1f}, {});
    const auto snapshot = source.takeSnapshot();
    auto noSegments = slots(1);
    noSegments.storeSegments = false;
    // With storeSegments off, a timeline restored from the snapshot keeps its frames and values
    // but has no speakers.
    const DiarizerTimeline bare(snapshot, noSegments);
    EXPECT_EQ(bare.numFinalizedFrames(), 2);
    EXPECT_EQ(bare.finalizedPredictions(), snapshot.finalizedPredictions);
    EXPECT_TRUE(bare.speakers().empty());
    const DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{slots(1), snapshot});
    // A configured-snapshot copy gets speakers with new ids but the same single finalized segment.
    EXPECT_NE(copy.speakers().at(0)->id(), source.speakers().at(0)->id());
    EXPECT_EQ(copy.speakers().at(0)->finalizedSegmentCount(), 1u);
}

// One diarizer feeds the timeline while others read it, name speakers and take snapshots: every step is
// serialised by the timeline's and the speakers' own locks (run under ThreadSanitizer to see races).
TEST(DiarizerTimeline, ConcurrentFeedingReadingAndNaming) {
    DiarizerTimeline timeline(slots(3));
    // Each of the 300 chunks adds four finalized frames and one tentative frame; the closing
    // finalize promotes the last tentative frame, hence 300*4 + 1 at the end.
    constexpr int chunks = 300;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int chunk = 0; chunk < chunks; ++chunk) {
            std::vector<float> finalized;
            for (int frame = 0; frame < 4; ++frame) {
                for (int slot = 0; slot < 3; ++slot) finalized.push_back((chunk + frame + slot) % 3 == 0 ? 0.9f : 0.1f);
            }
            timeline.addPredictions(finalized, {0.9f, 0.1f, 0.9f});
        }
        timeline.finalize();
        done = true;
    });
    std::thread namer([&] {
        for (int round = 0; !done; ++round) {
            const std::int64_t slot = round % 3;
            // Alternates naming a slot and clearing its name, so readers may see "Ann" or the
            // default "Speaker N" but nothing in between.
            timeline.upsertSpeaker(round % 2 ? std::optional<std::string>("Ann") : std::nullopt, slot);
        }
    });
    std::thread reader([&] {
        while (!done) {
            for (const auto& [slot, speaker] : timeline.speakers()) {
                const auto description = speaker->description();
                EXPECT_TRUE(description == "Ann" || description == "Speaker " + std::to_string(slot)) << description;
                EXPECT_EQ(speaker->index(), slot);
                for (const auto& segment : speaker->finalizedSegments()) EXPECT_LE(segment.startFrame, segment.endFrame);
                // The value is discarded: the call is only there to read while the feeder writes.
                speaker->numSpeechFrames();
            }
            const auto snapshot = timeline.takeSnapshot();
            // A snapshot must be internally consistent: its value count always equals its frame
            // count times the three slots.
            EXPECT_EQ(snapshot.finalizedPredictions.size(), static_cast<std::size_t>(snapshot.numFinalizedFrames * 3));
            timeline.probability(0, snapshot.numFinalizedFrames - 1);
            timeline.hasSegments();
        }
    });
    feeder.join();
    namer.join();
    reader.join();
    EXPECT_EQ(timeline.numFinalizedFrames(), chunks * 4 + 1);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.speakers().size(), 3u);
}

TEST(DiarizerTimeline, ATamperedSnapshotCursorStaysInRange) {
    DiarizerTimeline source(slots(1));
    // The snapshot is taken while the timeline is still empty.
    auto snapshot = source.takeSnapshot();
    source.addPredictions({0.1f, 0.9f}, {0.9f});

    // Near the top the cursor stops at the last frame there is instead of wrapping below zero.
    snapshot.numFinalizedFrames = std::numeric_limits<std::int64_t>::max() - 1;
    DiarizerTimeline late(snapshot, slots(1));
    late.addPredictions({0.9f, 0.9f, 0.1f}, {0.9f});
    EXPECT_EQ(late.numFinalizedFrames(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(late.numFrames(), std::numeric_limits<std::int64_t>::max());
    late.finalize();
    EXPECT_EQ(late.numFinalizedFrames(), std::numeric_limits<std::int64_t>::max());

    // Below zero there are no frames: the restored cursor starts at 0.
    snapshot.numFinalizedFrames = -5;
    source.rollback(snapshot, true);
    EXPECT_EQ(source.numFinalizedFrames(), 0);
    const auto update = source.addPredictions({0.9f, 0.1f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.finalizedSegments[0].startFrame, 0);
}
