/*
 * Tests OfflineReconstruction, which turns per-window speaker weight grids, a cluster id for each
 * window's local speaker and the cluster centroids into sorted, timed speaker segments, and then
 * averages those segments into a per-speaker embedding database. The helpers build a
 * SegmentationOutput from a weight function of (window, frame, speaker), combine activity
 * functions and compare segments by label, start, end and quality within tolerances. Cluster k is
 * expected under the label S(k+1). Cases cover voting across overlapping windows, minimum
 * duration, gap merging, overlap trimming, unclaimed speech, zero-vote re-embedding through an
 * injected span embedder, random grids and degenerate inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

using namespace vocalith;

namespace {

// Windows of `frames` frames; weight(window, frame, speaker) gives each local speaker's activity.
SegmentationOutput grid(std::vector<double> offsets, int frames, double frameDuration,
                        const std::function<float(int, int, int)>& weight, int speakers = 3) {
    // Every window shares one frame count, frame duration and speaker count; only the offsets
    // differ, and speakerWeights is filled window by window as [window][frame][speaker].
    SegmentationOutput output;
    output.numChunks = static_cast<int64_t>(offsets.size());
    output.numFrames = frames;
    output.numSpeakers = speakers;
    output.frameDuration = frameDuration;
    output.chunkOffsets = offsets;
    for (int c = 0; c < static_cast<int>(offsets.size()); ++c) {
        std::vector<std::vector<float>> window(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(speakers)));
        for (int f = 0; f < frames; ++f) {
            for (int s = 0; s < speakers; ++s) window[static_cast<size_t>(f)][static_cast<size_t>(s)] = weight(c, f, s);
        }
        output.speakerWeights.push_back(window);
    }
    return output;
}

// Returns 1 for one local speaker over the half-open frame range [from, to), in one window or,
// with the default -1, in every window; active(0, 0, 100) at 0.05 s frames covers 0 to 5 s.
std::function<float(int, int, int)> active(int speaker, int from, int to, int window = -1) {
    return [=](int c, int f, int s) { return (window < 0 || c == window) && s == speaker && f >= from && f < to ? 1.0f : 0.0f; };
}

// Takes the larger weight per cell, which for 0/1 weights is the union of the two activities;
// nesting it unions three.
std::function<float(int, int, int)> both(std::function<float(int, int, int)> a, std::function<float(int, int, int)> b) {
    return [=](int c, int f, int s) { return std::max(a(c, f, s), b(c, f, s)); };
}

struct Expected {
    std::string speaker;
    float start, end, quality;
};

// The size assertion stops the test before indexing past either list; times match within 1e-4 s,
// quality within 1e-5, and each failure is tagged with the segment index.
void expectSegments(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Expected>& expected) {
    ASSERT_EQ(segments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(segments[i].speakerId, expected[i].speaker) << i;
        EXPECT_NEAR(segments[i].startTimeSeconds, expected[i].start, 1e-4) << i;
        EXPECT_NEAR(segments[i].endTimeSeconds, expected[i].end, 1e-4) << i;
        EXPECT_NEAR(segments[i].qualityScore, expected[i].quality, 1e-5) << i;
    }
}

// One-hot centroids, so a segment's embedding shows which cluster it came from: cluster 1 gives
// {0, 1}.
const std::vector<std::vector<double>> kTwoCentroids = {{1, 0}, {0, 1}};
const std::vector<std::vector<double>> kThreeCentroids = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

}  // namespace

TEST(OfflineReconstruction, SegmentsFromHandBuiltGrids) {
    // For the gap cases, frames 0-39 and 41-79 at 0.05 s are 0-2 s and 2.05-4 s: one frame apart
    // they merge into 0-4 s, a four-frame gap (0.2 s) keeps 0-2 s and 2.2-4.2 s apart, and so does
    // one frame of another speaker, whose own 0.05 s run yields no segment.
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaults());
    // One cluster row per window and one entry per local speaker: speaker 0 to cluster 0, speaker
    // 1 to cluster 1, and -2 for a speaker with no cluster.
    const std::vector<std::vector<int>> firstIsCluster0 = {{0, 1, -2}};
    struct Case {
        const char* name;
        SegmentationOutput segmentation;
        std::vector<std::vector<int>> clusters;
        std::vector<std::vector<double>> centroids;
        std::vector<Expected> expected;
    };
    // Worked numbers: 100 frames of 0.017 s is 1.7 s and is kept, while 50 frames (0.85 s) falls
    // below the minimum. With two windows at offset 0 the single speaking window gives rint(0.5) =
    // 0, so no speech, while two of three do count. The overlap case keeps S1 at 0-5 s and trims
    // S2 from 3-8 s to 5-8 s with quality 0.6, equal to 3 s kept of 5 s. In the last case window 1
    // starts at 2.5 s and runs 5 s, so the speaker forms one segment from 0 to 7.5 s.
    const Case cases[] = {
        {"100 active frames of 17 ms", grid({0}, 589, 0.017, active(0, 0, 100)), firstIsCluster0, kTwoCentroids,
         {{"S1", 0, 1.7f, 1}}},
        {"50 frames fall below the minimum duration", grid({0}, 589, 0.017, active(0, 0, 50)), firstIsCluster0,
         kTwoCentroids, {}},
        {"one of two covering windows speaks: rint(0.5) is silence", grid({0, 0}, 100, 0.05, active(0, 0, 100, 0)),
         {{0, 1, -2}, {0, 1, -2}}, kTwoCentroids, {}},
        {"two of three covering windows speak",
         grid({0, 0, 0}, 100, 0.05, both(active(0, 0, 100, 0), active(0, 0, 100, 1))),
         {{0, 1, -2}, {0, 1, -2}, {0, 1, -2}}, kTwoCentroids, {{"S1", 0, 5, 1}}},
        {"a vote tie goes to the lower cluster", grid({0, 0}, 100, 0.05, active(0, 0, 100)), {{2, -2, -2}, {0, -2, -2}},
         kThreeCentroids, {{"S1", 0, 5, 1}}},
        {"a gap of one frame (0.05 s) is merged", grid({0}, 200, 0.05, both(active(0, 0, 40), active(0, 41, 80))),
         firstIsCluster0, kTwoCentroids, {{"S1", 0, 4, 1}}},
        {"a gap of four frames (0.2 s) is kept", grid({0}, 200, 0.05, both(active(0, 0, 40), active(0, 44, 84))),
         firstIsCluster0, kTwoCentroids, {{"S1", 0, 2, 1}, {"S1", 2.2f, 4.2f, 1}}},
        {"another speaker in the gap keeps the two apart",
         grid({0}, 200, 0.05, both(both(active(0, 0, 40), active(0, 41, 80)), active(1, 40, 41))), firstIsCluster0,
         kTwoCentroids, {{"S1", 0, 2, 1}, {"S1", 2.05f, 4, 1}}},
        {"overlap is given to the earlier segment", grid({0}, 200, 0.05, both(active(0, 0, 100), active(1, 60, 160))),
         firstIsCluster0, kTwoCentroids, {{"S1", 0, 5, 1}, {"S2", 5, 8, 0.6f}}},
        {"a remainder under the minimum is dropped", grid({0}, 200, 0.05, both(active(0, 0, 100), active(1, 60, 110))),
         firstIsCluster0, kTwoCentroids, {{"S1", 0, 5, 1}}},
        {"a later window continues the speaker", grid({0, 2.5}, 100, 0.05, active(0, 0, 100)), {{1, -2, -2}, {1, -2, -2}},
         kTwoCentroids, {{"S2", 0, 7.5f, 1}}},
    };
    // SCOPED_TRACE attaches the case name to any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSegments(reconstruction.buildSegments(c.segmentation, c.clusters, c.centroids), c.expected);
    }
}

// With exclusiveSegments off, S2 keeps its full 3 to 8 s beside S1's 0 to 5 s, its quality stays
// 1, and its embedding is cluster 1's centroid as floats.
TEST(OfflineReconstruction, OverlapIsKeptWhenSegmentsAreNotExclusive) {
    auto config = OfflineDiarizerConfig::defaults();
    config.postProcessing.exclusiveSegments = false;
    const auto segments = OfflineReconstruction(config).buildSegments(
        grid({0}, 200, 0.05, both(active(0, 0, 100), active(1, 60, 160))), {{0, 1, -2}}, kTwoCentroids);
    expectSegments(segments, {{"S1", 0, 5, 1}, {"S2", 3, 8, 1}});
    EXPECT_EQ(segments[1].embedding, (std::vector<float>{0, 1}));
}

TEST(OfflineReconstruction, UnclaimedSpeechIsNotGivenToAnInventedSpeaker) {
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaults());
    // Every local speaker lacks a cluster: nothing can be attributed.
    EXPECT_TRUE(reconstruction.buildSegments(grid({0}, 100, 0.05, active(0, 0, 100)), {{-2, -2, -2}}, kTwoCentroids).empty());
    // Two talk, only one of them belongs to a cluster: the frames carry that speaker alone.
    const auto segments = reconstruction.buildSegments(grid({0}, 100, 0.05, both(active(0, 0, 100), active(1, 0, 100))),
                                                       {{1, -2, -2}}, kTwoCentroids);
    // The claimed speaker is cluster 1, so the label is S2 even though it is the only speaker
    // found.
    expectSegments(segments, {{"S2", 0, 5, 1}});
    // A window without a cluster row counts as unclaimed too.
    EXPECT_TRUE(reconstruction.buildSegments(grid({0}, 100, 0.05, active(0, 0, 100)), {}, kTwoCentroids).empty());
}

TEST(OfflineReconstruction, ZeroVoteSpansAreReembeddedAndMatchedToACentroid) {
    auto config = OfflineDiarizerConfig::defaults();
    config.zeroVoteReembed.enabled = true;
    const OfflineReconstruction reconstruction(config);
    // Frames 0-39 are claimed by S1; frames 40-99 are one unclaimed speaker (window 1 has no cluster).
    const auto segmentation = grid({0}, 100, 0.05, both(active(0, 0, 40), active(1, 40, 100)));
    // Records every (start, end) in seconds that reconstruction asks the embedder for.
    std::vector<std::pair<double, double>> asked;
    // {0.1, 0.9} has its highest cosine with centroid {0, 1}, so the span is expected as S2 with
    // quality 0.
    const OfflineReconstruction::SpanEmbedder embedder = [&](double start, double end) -> std::optional<std::vector<float>> {
        asked.emplace_back(start, end);
        return std::vector<float>{0.1f, 0.9f};
    };
    // Collects output written while the test runs; finish() returns it, and the test searches it
    // for the failure log line.
    quillet::test::CaptureFd capture;
    const auto segments = reconstruction.buildSegments(segmentation, {{0, -2, -2}}, kTwoCentroids, embedder);
    // Exactly one request, for unclaimed frames 40 to 99: 40 × 0.05 = 2.0 s to 100 × 0.05 = 5.0 s.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NEAR(asked[0].first, 2.0, 1e-9);
    EXPECT_NEAR(asked[0].second, 5.0, 1e-9);
    expectSegments(segments, {{"S1", 0, 2, 1}, {"S2", 2, 5, 0}});

    // An embedder that yields no vector: the unclaimed span is expected to disappear, leaving only
    // S1, and a log line reports the failure.
    const OfflineReconstruction::SpanEmbedder failing = [](double, double) { return std::nullopt; };
    const auto kept = reconstruction.buildSegments(segmentation, {{0, -2, -2}}, kTwoCentroids, failing);
    expectSegments(kept, {{"S1", 0, 2, 1}});
    EXPECT_NE(capture.finish().find("Zero-vote re-embed [2.00s\u20135.00s]: embedding failed; keeping tie-break assignment"),
              std::string::npos);
}

TEST(OfflineReconstruction, RandomGridsGiveSortedExclusiveSegments) {
    // Fixed seed, so every run sees the same 20 random grids.
    std::mt19937 generator(5);
    std::bernoulli_distribution talk(0.3);
    std::uniform_int_distribution<int> cluster(-2, 3);
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaults());
    for (int repeat = 0; repeat < 20; ++repeat) {
        std::vector<double> offsets;
        std::vector<std::vector<int>> clusters;
        for (int c = 0; c < 6; ++c) {
            // Six windows 2 s apart, each 600 × 0.017 = 10.2 s long, so most times are covered by
            // several windows.
            offsets.push_back(c * 2.0);
            // Cluster ids are drawn uniformly from -2 to 3 inclusive for each of the three local
            // speakers.
            clusters.push_back({cluster(generator), cluster(generator), cluster(generator)});
        }
        // Activity in runs of ten frames so that segments reach the minimum duration.
        std::vector<int> pattern(6 * 3 * 60);
        for (auto& value : pattern) value = talk(generator);
        // Index (c * 3 + s) * 60 + f / 10 gives one bit per ten-frame run; window 2, speaker 1,
        // frame 35 reads entry 7 * 60 + 3 = 423.
        const auto segmentation = grid(offsets, 600, 0.017, [&](int c, int f, int s) {
            return float(pattern[static_cast<size_t>((c * 3 + s) * 60 + f / 10)]);
        });
        const auto segments = reconstruction.buildSegments(segmentation, clusters, kThreeCentroids);
        // Each segment must last at least 1 s, have quality in [0, 1] and start no earlier than
        // the previous one ends, so the list is sorted and disjoint.
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_GE(segments[i].durationSeconds(), 1.0f);
            EXPECT_GE(segments[i].qualityScore, 0.0f);
            EXPECT_LE(segments[i].qualityScore, 1.0f);
            if (i > 0) {
                EXPECT_GE(segments[i].startTimeSeconds, segments[i - 1].endTimeSeconds);
            }
        }
    }
}

TEST(OfflineReconstruction, DegenerateInputsGiveNoSegments) {
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaults());
    // Each of the next four calls is expected to give nothing: no windows, a zero or NaN frame
    // duration, and an offset of 1e300 s.
    EXPECT_TRUE(reconstruction.buildSegments(grid({}, 100, 0.05, active(0, 0, 100)), {}, kTwoCentroids).empty());
    EXPECT_TRUE(reconstruction.buildSegments(grid({0}, 100, 0.0, active(0, 0, 100)), {{0}}, kTwoCentroids).empty());
    EXPECT_TRUE(reconstruction.buildSegments(grid({0}, 100, NAN, active(0, 0, 100)), {{0}}, kTwoCentroids).empty());
    // Captures what the following calls write; finish() ends the capture at the end of the test.
    quillet::test::CaptureFd capture;
    EXPECT_TRUE(reconstruction.buildSegments(grid({1e300}, 100, 0.05, active(0, 0, 100)), {{0}}, kTwoCentroids).empty());
    // A window at a non-finite offset is left out; the other still counts.
    const auto segments = reconstruction.buildSegments(grid({NAN, 0}, 100, 0.05, active(0, 0, 100)), {{0}, {0}}, kTwoCentroids);
    // Only the window at offset 0 contributes: S1 from 0 to 5 s.
    expectSegments(segments, {{"S1", 0, 5, 1}});
    // No centroids: one cluster row of width 1 and empty embeddings.
    const auto bare = reconstruction.buildSegments(grid({0}, 100, 0.05, active(0, 0, 100)), {{0}}, {});
    expectSegments(bare, {{"S1", 0, 5, 1}});
    EXPECT_TRUE(bare[0].embedding.empty());
    capture.finish();
}

TEST(OfflineReconstruction, SpeakerDatabaseIsThePlainMeanPerSpeaker) {
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaults());
    // The two S1 segments have different spans yet average to {2, 3}: each segment counts once,
    // whatever its length.
    const std::vector<TimedSpeakerSegment> segments = {
        {"S1", {1, 2}, 0, 1, 1}, {"S2", {0, 4}, 1, 9, 1}, {"S1", {3, 4}, 2, 30, 1}};
    const auto database = reconstruction.buildSpeakerDatabase(segments);
    ASSERT_EQ(database.size(), 2u);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 3}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{0, 4}));

    // Cluster row {1} maps local speaker 0 to cluster 1, so the one segment is S2 and its database
    // entry is centroid {0.1, 0.7} as floats.
    const auto built = reconstruction.buildSegments(grid({0}, 100, 0.05, active(0, 0, 100)), {{1}}, {{0.25, 0.5}, {0.1, 0.7}});
    EXPECT_EQ(reconstruction.buildSpeakerDatabase(built).at("S2"), (std::vector<float>{0.1f, 0.7f}));
}
