/*
 * Tests agglomerative clustering of embedding vectors under a distance threshold. It covers
 * threshold cuts, clamping and NaN warnings, a failing clustering call, and cutting a dendrogram
 * given as flat rows of four values. The expectations fit straight-line distance between
 * normalised vectors, where the threshold range [0, 2] spans the possible distances.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"

using vocalith::AHCClustering;

namespace {

std::vector<double> unit(double angleDegrees) {
    const double radians = angleDegrees * M_PI / 180;
    return {std::cos(radians), std::sin(radians)};
}

}  // namespace

TEST(AHCClustering, ThresholdCuts) {
    const AHCClustering ahc;
    const std::vector<std::vector<double>> twoSame = {{1, 0}, {2, 0}, {0, 1}};  // equal after normalising
    EXPECT_EQ(ahc.cluster(twoSame, 0), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(ahc.cluster(twoSame, 2), (std::vector<int>{0, 0, 0}));

    // Two tight groups far apart: a threshold between the spreads separates them.
    const std::vector<std::vector<double>> groups = {unit(0), unit(90), unit(5), unit(95), unit(2)};
    EXPECT_EQ(ahc.cluster(groups, 0.5), (std::vector<int>{0, 1, 0, 1, 0}));
    EXPECT_EQ(ahc.cluster(groups, 0.01), (std::vector<int>{0, 1, 2, 3, 4}));

    EXPECT_TRUE(ahc.cluster({}, 0.5).empty());
    // Two empty embeddings end up in one cluster, and a single point gets label 0.
    EXPECT_EQ(ahc.cluster({{}, {}}, 0.5), (std::vector<int>{0, 0}));
    EXPECT_EQ(ahc.cluster({{3, 4}}, 0.5), (std::vector<int>{0}));
}

TEST(AHCClustering, ThresholdClampingWarnings) {
    const AHCClustering ahc;
    const std::vector<std::vector<double>> points = {{1, 0}, {1, 0}, {1, 0.01}};
    // Warnings go to a file descriptor, which the capture collects for the string checks below.
    quillet::test::CaptureFd capture;
    EXPECT_EQ(ahc.cluster(points, std::nan("")), (std::vector<int>{0, 0, 1}));  // only exact duplicates merge
    // A negative threshold is clamped to 0, giving the same result as NaN.
    EXPECT_EQ(ahc.cluster(points, -1), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(ahc.clampDistanceThreshold(7), 2);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("Clustering threshold is NaN; disabling AHC merging"), std::string::npos) << log;
    EXPECT_NE(log.find("Clustering threshold -1.0 outside [0, 2]; clamping"), std::string::npos) << log;
    EXPECT_NE(log.find("Clustering threshold 7.0 outside [0, 2]; clamping"), std::string::npos) << log;
}

TEST(AHCClustering, NanEmbeddingGivesSingletonsAndAnErrorLine) {
    const AHCClustering ahc;
    quillet::test::CaptureFd capture;
    // When the clustering call fails, every point becomes its own cluster, including the two
    // identical ones.
    EXPECT_EQ(ahc.cluster({{1, 0}, {1, 0}, {std::nan(""), 1}}, 1.0), (std::vector<int>{0, 1, 2}));
    EXPECT_NE(capture.finish().find("fastcluster failed with status 5"), std::string::npos);
}

TEST(AHCClustering, CutTakesWholeSubtreesAtOrBelowTheThreshold) {
    const AHCClustering ahc;
    // Node 3 merges 0 and 1 at 1.0; the root merges 2 with node 3 at 0.9 (an inversion).
    const std::vector<double> inversion = {0, 1, 1.0, 2, 2, 3, 0.9, 3};
    // At 0.95 the root's height 0.9 qualifies, so its whole subtree is taken even though child
    // node 3 sits at 1.0.
    EXPECT_EQ(ahc.assignmentsFromDendrogram(inversion, 3, 0.95), (std::vector<int>{0, 0, 0}));
    const auto split = ahc.remapClusterIds(ahc.assignmentsFromDendrogram(inversion, 3, 0.5));
    EXPECT_EQ(split, (std::vector<int>{0, 1, 2}));

    // A malformed tree whose root lists itself as a child still ends, every point labelled once.
    const std::vector<double> loop = {0, 4, 5.0, 2, 1, 3, 5.0, 3};
    const auto labels = ahc.assignmentsFromDendrogram(loop, 3, 1.0);
    ASSERT_EQ(labels.size(), 3u);
    for (int label : labels) EXPECT_GE(label, 0);

    // Labels are renumbered from 0 in order of first appearance.
    EXPECT_EQ(ahc.remapClusterIds({3, 3, 1, 3, 1}), (std::vector<int>{0, 0, 1, 0, 1}));
}
