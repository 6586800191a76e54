/*
 * Checks the stateless OfflineClusteringSteps that run between VBx and the final labels. These
 * steps choose finite embeddings for training, turn VBx responsibilities or plain labels into
 * centroids, score and assign embeddings against centroids, and lay assignments out per chunk and
 * speaker slot for publication. A small helper builds TimedEmbedding values with a chosen chunk,
 * slot and vector contents.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/OfflineClusteringSteps.hpp"

using namespace vocalith;
using Steps = OfflineClusteringSteps;

namespace {

// Times follow the chunk index, so chunk c spans c to c + 1.5 seconds, which the published
// end-time check relies on; rho defaults to one finite value, so only the 256-value vector decides
// finiteness unless a test passes its own.
TimedEmbedding embedding(int64_t chunk, int64_t speaker, std::vector<float> values, std::vector<double> rho = {0.5}) {
    TimedEmbedding result;
    result.chunkIndex = chunk;
    result.speakerIndex = speaker;
    result.startTime = double(chunk);
    result.endTime = double(chunk) + 1.5;
    result.embedding256 = std::move(values);
    result.rho128 = std::move(rho);
    return result;
}

}  // namespace

TEST(OfflineClusteringSteps, TrainingSelectionLeavesOutNonFiniteEmbeddings) {
    const AppLogger logger("OfflineDiarizer");
    const std::vector<TimedEmbedding> mixed = {embedding(0, 0, {NAN, 1}), embedding(0, 1, {1, 2}),
                                               embedding(1, 0, {1, INFINITY}), embedding(1, 1, {1, 2}, {NAN})};
    // Only index 1 survives: 0 and 2 hold NaN or infinity in the 256-value vector, and 3 holds NaN
    // in rho, so both vectors are checked.
    EXPECT_EQ(Steps::selectTrainingEmbeddings(mixed, logger), (std::vector<size_t>{1}));
    EXPECT_TRUE(Steps::selectTrainingEmbeddings({}, logger).empty());

    // When no embedding is finite, selection throws a processingFailed error; an empty result is
    // returned only for empty input.
    const std::vector<TimedEmbedding> broken = {embedding(0, 0, {NAN, 1}), embedding(0, 1, {NAN, NAN})};
    try {
        Steps::selectTrainingEmbeddings(broken, logger);
        FAIL() << "all-NaN embeddings must not be clustered";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
        EXPECT_EQ(error.description(), "Processing failed: every speaker embedding holds non-finite values");
    }
}

TEST(OfflineClusteringSteps, CentroidsFollowTheActiveVBxSpeakers) {
    const std::vector<std::vector<double>> training = {{1, 0}, {3, 0}, {0, 2}};
    VBxOutput vbx;
    vbx.gamma = {{1, 0, 0}, {0.5, 0, 0.5}, {0, 0, 1}};
    vbx.pi = {0.5, 1e-8, 0.5};  // the middle speaker collapsed
    // Column 0 of gamma weights the rows 1, 0.5 and 0, so its x is (1·1 + 0.5·3)/1.5 = 2.5/1.5.
    // Column 2 weights them 0, 0.5 and 1, giving (1.5/1.5, 2/1.5). Speaker 1, whose pi is 1e-8,
    // gets no centroid, so mapping renumbers VBx speakers 0 and 2 as 0 and 1.
    const auto result = Steps::computeCentroids(training, vbx, {0, 0, 1});
    ASSERT_EQ(result.centroids.size(), 2u);
    EXPECT_EQ(result.centroids[0], (std::vector<double>{2.5 / 1.5, 0}));
    EXPECT_EQ(result.centroids[1], (std::vector<double>{1.5 / 1.5, 2 / 1.5}));
    EXPECT_EQ(result.mapping, (std::map<int, int>{{0, 0}, {2, 1}}));

    VBxOutput adjusted;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{0.6, 0.8}};
    // When VBx output was already adjusted by constraints, its own centroids come back as they
    // are.
    EXPECT_EQ(Steps::computeCentroids(training, adjusted, {0, 0, 1}).centroids, adjusted.centroids);

    // Without VBx weights the agglomerative labels give the means, by ascending label.
    const auto plain = Steps::computeCentroids(training, VBxOutput{}, {4, 1, 4});
    // Label 1 holds only row 1, (3,0). Label 4 averages rows 0 and 2 to (0.5,1). Label 1 comes
    // first.
    EXPECT_EQ(plain.centroids, (std::vector<std::vector<double>>{{3, 0}, {0.5, 1}}));
    // No training rows give no centroids, even when VBx weights are present.
    EXPECT_TRUE(Steps::computeCentroids({}, vbx, {}).centroids.empty());
    // The fallback is the single mean of all rows: ((1+3+0)/3, (0+0+2)/3).
    EXPECT_EQ(Steps::computeFallbackCentroids(training), (std::vector<std::vector<double>>{{4.0 / 3, 2.0 / 3}}));
}

TEST(OfflineClusteringSteps, ScoresAndPlainAssignment) {
    const std::vector<std::vector<double>> centroids = {{2, 0}, {0, 5}, {1, 1}};
    // Scores are cosine similarities: (3,0) against (1,1) is 3/(3·√2) = √0.5. A zero vector, a
    // vector of the wrong length and an empty one each score 0 against every centroid instead of
    // failing.
    const auto scores = Steps::centroidScores({{3, 0}, {0, 0}, {1}, {}}, centroids);
    EXPECT_NEAR(scores[0][0], 1.0, 1e-12);
    EXPECT_NEAR(scores[0][2], std::sqrt(0.5), 1e-12);
    EXPECT_EQ(scores[1], (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(scores[2], (std::vector<double>{0, 0, 0}));  // length mismatch
    EXPECT_EQ(scores[3], (std::vector<double>{0, 0, 0}));

    // The highest score wins. (-1,0) scores -1, 0 and about -0.71, so it goes to cluster 1. A row
    // holding NaN ends in cluster 0, as does every row when there are no centroids.
    EXPECT_EQ(Steps::assignEmbeddings({{0, 1}, {1, 1}, {-1, 0}, {NAN, 1}}, centroids), (std::vector<int>{1, 2, 1, 0}));
    EXPECT_EQ(Steps::assignEmbeddings({{1, 0}, {0, 1}}, {}), (std::vector<int>{0, 0}));
    EXPECT_TRUE(Steps::assignEmbeddings({}, centroids).empty());
}

TEST(OfflineClusteringSteps, ChunkGridAndPublicEmbeddings) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    const std::vector<TimedEmbedding> embeddings = {embedding(0, 0, {1}), embedding(1, 2, {2}), embedding(1, 2, {3}),
                                                    embedding(5, 0, {4}), embedding(0, 1, {5})};
    const std::vector<int> assignments = {1, 0, 1, 0, -2};
    // The grid is chunks by speaker slots, filled with -2 where no embedding lands. Chunk 1 slot 2
    // gets two embeddings: with two clusters the later one (cluster 1) wins, while with one
    // cluster its label 1 is out of range and skipped, leaving 0. Chunk 5 lies outside the two
    // chunks and is dropped.
    EXPECT_EQ(Steps::buildChunkAssignments(segmentation, embeddings, assignments, 2),
              (std::vector<std::vector<int>>{{1, -2, -2}, {-2, -2, 1}}));
    EXPECT_EQ(Steps::buildChunkAssignments(segmentation, embeddings, assignments, 1),
              (std::vector<std::vector<int>>{{-2, -2, -2}, {-2, -2, 0}}));

    const AppLogger logger("OfflineDiarizer");
    const auto published = Steps::buildPublicChunkEmbeddings(embeddings, assignments, logger);
    ASSERT_EQ(published.size(), 5u);
    // A speaker id is S followed by the cluster index plus one, so cluster 1 becomes S2.
    EXPECT_EQ(published[0].speakerId, "S2");
    EXPECT_EQ(published[1].speakerId, "S1");
    EXPECT_EQ(published[4].speakerId, "") << "an embedding without a cluster gets no invented label";
    // Embedding 1 sits in chunk 1, so the helper gives it an end time of 1 + 1.5 = 2.5.
    EXPECT_EQ(published[1].endTimeSeconds, 2.5);

    quillet::test::CaptureFd capture;
    // When the embedding and assignment counts differ, the result is empty and the reason is
    // logged; nothing is thrown.
    EXPECT_TRUE(Steps::buildPublicChunkEmbeddings(embeddings, {1, 0}, logger).empty());
    EXPECT_NE(capture.finish().find("buildPublicChunkEmbeddings: timedEmbeddings.count (5) != assignments.count (2); "
                                    "chunkEmbeddings will be empty"),
              std::string::npos);
}
