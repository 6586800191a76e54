/*
 * Tests DiarizerTimeline::addPredictions, which turns flat per-frame speaker probabilities into
 * segments: finalized frames advance a cursor and can close runs, while tentative frames are
 * examined without changing stored state. Each scripted case builds a fresh timeline from
 * DiarizerTimelineConfig::defaults(1, 0.08f) plus its own tweaks, feeds its chunks in order and
 * checks only the last update's finalized and tentative lists. Two further tests check that
 * repeated tentative batches do not pile up and that with storeSegments off the update still
 * reports segments while no speaker is kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Vocalith/Diarizer/DiarizerTimeline.hpp"

using namespace vocalith;

namespace {

const float kNanF = std::nanf("");

// Expected segment: slot is the speaker index, frames are half-open [start, end), and activity is
// the mean probability over the run, so 0.9 and 0.5 give 0.7.
struct Span {
    std::int64_t slot, start, end;
    float activity;
};

// Probabilities are flat and frame-major: with two speakers {0.1, 0.9, 0.9, 0.1} is frame 0 (slot
// 0 = 0.1, slot 1 = 0.9) followed by frame 1.
struct Chunk {
    std::vector<float> finalized;
    std::vector<float> tentative;
};

struct Case {
    std::string name;
    std::function<void(DiarizerTimelineConfig&)> configure;
    std::vector<Chunk> chunks;  // the expectations are for the last chunk's update
    std::vector<Span> finalized;
    std::vector<Span> tentative;
};

void expectSpans(const std::vector<DiarizerSegment>& actual, const std::vector<Span>& expected, bool finalized,
                 const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].speakerIndex, expected[i].slot) << what << " #" << i;
        EXPECT_EQ(actual[i].startFrame, expected[i].start) << what << " #" << i;
        EXPECT_EQ(actual[i].endFrame, expected[i].end) << what << " #" << i;
        EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-5) << what << " #" << i;
        EXPECT_EQ(actual[i].isFinalized, finalized) << what << " #" << i;
    }
}

}  // namespace

TEST(SegmentBuilding, ScriptedProbabilities) {
    const auto none = [](DiarizerTimelineConfig&) {};
    const std::vector<float> silence10(10, 0.0f);
    // With default thresholds, 0.5 at frame 0 does not start a run but 0.5 at frame 2 keeps one
    // going. In the two-speaker case slot 0's run at frame 3 reaches the end of the finalized
    // data, so it is reported tentative, and slot 1's tentative run is frame 4. Pads may push a
    // start below frame 0 or saturate an end at the largest int64.
    const std::vector<Case> cases = {
        {"one run", none, {{{0.2f, 0.9f, 0.9f, 0.1f, 0.1f}, {}}}, {{0, 1, 3, 0.9f}}, {}},
        {"held by minFramesOff, reported tentative",
         [](auto& c) { c.minFramesOff = 2; },
         {{{0.2f, 0.9f, 0.9f, 0.1f, 0.1f}, {}}},
         {},
         {{0, 1, 3, 0.9f}}},
        {"runs within minFramesOff join",
         [](auto& c) { c.minFramesOff = 1; },
         {{{0.9f, 0.1f, 0.9f, 0.1f}, {}}},
         {},
         {{0, 0, 3, 0.9f}}},
        {"short run dropped", [](auto& c) { c.minFramesOn = 2; }, {{{0.9f, 0.1f}, {}}}, {}, {}},
        {"pads widen the span",
         [](auto& c) { c.onsetPadFrames = c.offsetPadFrames = 1; },
         {{{0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
         {{0, 0, 3, 0.9f}},
         {}},
        {"start before frame 0", [](auto& c) { c.onsetPadFrames = 2; }, {{{0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
         {{0, -2, 1, 0.9f}}, {}},
        {"threshold equality", none, {{{0.5f, 0.9f, 0.5f, 0.4f}, {}}}, {{0, 1, 3, 0.7f}}, {}},
        {"NaN never starts and always ends", none, {{{kNanF, 0.9f, kNanF, 0.1f}, {}}}, {{0, 1, 2, 0.9f}}, {}},
        {"trailing tentative run after cursor 10", none, {{silence10, {}}, {{}, {0.9f, 0.9f}}}, {},
         {{0, 10, 12, 0.9f}}},
        {"a run crossing finalized batches keeps its start",
         none,
         {{{0.1f, 0.9f, 0.9f}, {}}, {{0.6f, 0.1f, 0.1f}, {}}},
         {{0, 1, 4, 0.8f}},
         {}},
        {"a dropped run restores the segment it reopened",
         [](auto& c) {
             // Run 0-2 is followed by a one-frame gap within minFramesOff, so frame 3 reopens it;
             // that lone frame fails minFramesOn and is dropped, and the earlier 0 to 2 segment is
             // expected back as finalized.
             c.minFramesOn = 2;
             c.minFramesOff = 3;
         },
         {{{0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
         {{0, 0, 2, 0.9f}},
         {}},
        {"a later onset beyond minFramesOff closes the pending segment",
         [](auto& c) { c.minFramesOff = 1; },
         {{{0.9f, 0.1f, 0.1f, 0.1f, 0.7f}, {}}},
         {{0, 0, 1, 0.9f}},
         {{0, 4, 5, 0.7f}}},
        {"logit activity of 0.5 is 0",
         [](auto& c) {
             // Both thresholds are lowered to 0.4 so that logit inputs of 0.5 count as active; the
             // reported activity is expected to be 0.
             c.activityType = DiarizerActivityType::logits;
             c.onsetThreshold = c.offsetThreshold = 0.4f;
         },
         {{{0.5f, 0.5f, 0.1f}, {}}},
         {{0, 0, 2, 0.0f}},
         {}},
        // Seconds beyond the frame range saturate; frame sums with them must not wrap.
        {"a minimum longer than any recording keeps every run out",
         [](auto& c) { c.setMinDurationOn(1e30f); },
         {{{0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, {0.9f}}},
         {},
         {}},
        {"a saturated offset pad ends the span at the last frame there is",
         [](auto& c) { c.setOffsetPadSeconds(1e30f); },
         {{{0.9f, 0.1f}, {}}},
         {},
         {{0, 0, std::numeric_limits<std::int64_t>::max(), 0.9f}}},
        {"slots in order, then time order",
         [](auto& c) { c.numSpeakers = 2; },
         {{{0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f}, {0.1f, 0.9f}}},
         {{0, 1, 2, 0.9f}, {1, 0, 1, 0.9f}},
         {{0, 3, 4, 0.9f}, {1, 4, 5, 0.9f}}},
    };
    // A new config and timeline per case keeps state from leaking between cases; update holds only
    // the last chunk's result.
    for (const auto& c : cases) {
        auto config = DiarizerTimelineConfig::defaults(1, 0.08f);
        c.configure(config);
        DiarizerTimeline timeline(config);
        DiarizerTimelineUpdate update;
        for (const auto& chunk : c.chunks) update = timeline.addPredictions(chunk.finalized, chunk.tentative);
        expectSpans(update.finalizedSegments, c.finalized, true, c.name + " finalized");
        expectSpans(update.tentativeSegments, c.tentative, false, c.name + " tentative");
    }
}

TEST(SegmentBuilding, TentativeBatchesLeaveTheStateAlone) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(1, 0.08f));
    // Ten silent finalized frames move the cursor to frame 10, where the look-ahead runs are
    // expected to start.
    timeline.addPredictions(std::vector<float>(10, 0.0f), {});
    // Twice the same look-ahead: the first must not have started a run.
    timeline.addPredictions({}, {0.9f, 0.9f});
    auto update = timeline.addPredictions({}, {0.9f, 0.9f});
    ASSERT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments[0].startFrame, 10);
    // The speaker's tentative list holds only the latest view.
    EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 1u);
    // Finalizing those two frames as silence yields nothing, showing the tentative run was never
    // stored as a segment.
    update = timeline.addPredictions({0.1f, 0.1f}, {});
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_TRUE(update.tentativeSegments.empty());
    EXPECT_FALSE(timeline.hasSegments());
}

TEST(SegmentBuilding, WithoutStoringSegmentsNoSpeakerIsMade) {
    auto config = DiarizerTimelineConfig::defaults(1, 0.08f);
    // With storeSegments off the update still carries one finalized and one tentative segment, but
    // the timeline keeps no speaker and reports no segments.
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions({0.9f, 0.1f, 0.1f}, {0.9f});
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_EQ(update.tentativeSegments.size(), 1u);
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());
}
