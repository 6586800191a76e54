/*
 * Exercises VBxClustering on tiny and synthetic inputs. It covers refine with various iteration
 * limits and psi weights, the size checks of the low-level runVBx, and applyConstraints with
 * speaker-count bounds, as well as how SpeakerCountConstraints.resolve settles conflicting counts.
 * refine takes feature rows and warm-start labels, and returns responsibilities (gamma), speaker
 * weights (pi), an ELBO history and hard clusters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

using namespace vocalith;

namespace {

// Starts from the defaults, so each test varies only the VBx iteration cap.
OfflineDiarizerConfig withIterations(int64_t iterations) {
    auto config = OfflineDiarizerConfig::defaults();
    config.vbx.maxIterations = iterations;
    return config;
}

}  // namespace

TEST(VBxClustering, SingleEmbeddingConvergesAfterTwoIterations) {
    const VBxClustering vbx(withIterations(20), std::vector<double>(3, 1.0));
    // One row and one label make the second ELBO equal the first, so the loop stops after two
    // iterations although twenty are allowed.
    const auto output = vbx.refine({{0.5, -1.0, 2.0}}, {0});
    ASSERT_EQ(output.gamma.size(), 1u);
    EXPECT_EQ(output.gamma[0], std::vector<double>{1.0});
    EXPECT_EQ(output.pi, std::vector<double>{1.0});
    ASSERT_EQ(output.elbos.size(), 2u);
    EXPECT_EQ(output.elbos[0], output.elbos[1]);
    EXPECT_EQ(output.numClusters, 1);
    EXPECT_EQ(output.hardClusters, (std::vector<std::vector<int64_t>>{{0}}));
}

TEST(VBxClustering, WithoutIterationsTheSmoothedWarmStartIsReturned) {
    const VBxClustering vbx(withIterations(0), std::vector<double>(2, 1.0));
    const auto output = vbx.refine({{1, 0}, {1, 0.1}, {0, 1}}, {0, 0, 1});
    // The warm start is not a hard 0/1 assignment: the labelled column gets e^7/(e^7+1), about
    // 0.999089, and the other column gets the rest. With zero iterations this is what comes back.
    const double high = std::exp(7.0) / (std::exp(7.0) + 1);
    ASSERT_EQ(output.gamma.size(), 3u);
    EXPECT_NEAR(output.gamma[0][0], high, 1e-12);
    EXPECT_NEAR(output.gamma[0][1], 1 - high, 1e-12);
    EXPECT_NEAR(output.gamma[2][1], high, 1e-12);
    EXPECT_NEAR(high, 0.999089, 1e-6);
    EXPECT_TRUE(output.elbos.empty());
    // With no iteration run, pi stays uniform, even though two of the three rows carry label 0.
    EXPECT_EQ(output.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(output.hardClusters[0], (std::vector<int64_t>{0, 0, 1}));
}

TEST(VBxClustering, SeparatedSpeakersAreRecoveredFromAPoorWarmStart) {
    // Forty 8-value features from two well-apart speakers; the warm start puts one of each in the
    // wrong group. Reference values from an independent numpy run of the same updates.
    std::vector<std::vector<double>> rho;
    std::vector<int> labels;
    for (int t = 0; t < 40; ++t) {
        const double sign = t < 20 ? 1.0 : -1.0;
        // Rows 0 to 19 have four values near +5 and four near -5, while rows 20 to 39 have the
        // opposite. Small offsets by t mod 3 and t mod 5 keep the rows from being identical.
        std::vector<double> row(4, sign * 5 + 0.1 * (t % 3));
        row.resize(8, -sign * 5 + 0.05 * (t % 5));
        rho.push_back(row);
        labels.push_back(t < 20 ? 0 : 1);
    }
    // Swapping labels 3 and 30 starts one row of each speaker in the wrong group, and refinement
    // must move both back.
    std::swap(labels[3], labels[30]);
    const VBxClustering vbx(withIterations(20), std::vector<double>(8, 2.0));
    const auto output = vbx.refine(rho, labels);
    std::vector<int64_t> expected(40, 0);
    std::fill(expected.begin() + 20, expected.end(), 1);
    EXPECT_EQ(output.hardClusters[0], expected);
    EXPECT_NEAR(output.pi[0], 0.5, 1e-9);
    ASSERT_GE(output.elbos.size(), 2u);
    // The ELBO may not fall by more than 1e-9 from one iteration to the next.
    for (size_t i = 1; i < output.elbos.size(); ++i) EXPECT_GE(output.elbos[i], output.elbos[i - 1] - 1e-9);
    EXPECT_NEAR(output.elbos.back(), -120.21732902439243, 1e-6);
}

TEST(VBxClustering, MismatchedPsiFallsBackToIdentityAndEmptyInputsGiveEmptyOutput) {
    quillet::test::CaptureFd capture;
    // A psi of 64 values cannot fit 2-value features, so refine logs the mismatch and uses unit
    // weights; the instance built with a psi of ones must then match it field for field.
    const VBxClustering wrongPsi(withIterations(5), std::vector<double>(64, 0.0));
    const VBxClustering identity(withIterations(5), std::vector<double>(2, 1.0));
    const std::vector<std::vector<double>> rho = {{1, 2}, {1.5, 2}, {-1, 0}};
    // A psi that does not fit the features refines exactly as unit weights would.
    const auto fallback = wrongPsi.refine(rho, {0, 0, 1});
    const auto expected = identity.refine(rho, {0, 0, 1});
    EXPECT_EQ(fallback.gamma, expected.gamma);
    EXPECT_EQ(fallback.pi, expected.pi);
    EXPECT_EQ(fallback.hardClusters, expected.hardClusters);
    EXPECT_EQ(fallback.elbos, expected.elbos);

    const auto empty = identity.refine({}, {});
    EXPECT_EQ(empty.numClusters, 0);
    EXPECT_TRUE(empty.hardClusters.empty());
    // Zero-length rows give an empty gamma and log that VBx received empty vectors.
    EXPECT_TRUE(identity.refine({{}, {}}, {0, 1}).gamma.empty());
    const std::string log = capture.finish();
    EXPECT_NE(log.find("PLDA psi dimension (64) mismatches rho dimension (2); falling back to identity"), std::string::npos)
        << log;
    EXPECT_NE(log.find("VBx received empty feature vectors"), std::string::npos);
}

TEST(VBxClustering, SizeCheckNamesTheOffendingSize) {
    try {
        // A frame count of 2^32 must throw, and the message must name the frame count.
        VBxClustering::runVBx({}, int64_t{1} << 32, 1, {1}, {}, 1, 1, 1e-4, 0.07, 0.8, 7);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: VBx frame count exceeds supported range");
    }
    // 2^31 in the next size argument is rejected as well.
    EXPECT_THROW(VBxClustering::runVBx({}, 1, int64_t{1} << 31, {}, {}, 1, 1, 1e-4, 0.07, 0.8, 7), Error);
}

TEST(SpeakerCountConstraints, Resolution) {
    struct Case {
        int64_t embeddings;
        std::optional<int64_t> num, min, max;
        int64_t expectMin, expectMax;
        std::optional<int64_t> expectNum;
    };
    // Each case reads: embeddings, num, min, max, then the expected min, max and num. A requested
    // count above the embedding count is cut to it (3 becomes 2). A min above max is clamped down
    // to max, and the equal bounds then fix the count. A max alone keeps min at 1 with no fixed
    // count. Negative and zero bounds are raised to 1.
    const Case cases[] = {
        {2, 3, std::nullopt, std::nullopt, 2, 2, 2},
        {10, std::nullopt, 5, 2, 2, 2, 2},
        {10, std::nullopt, std::nullopt, 3, 1, 3, std::nullopt},
        {10, std::nullopt, -4, 0, 1, 1, 1},
    };
    quillet::test::CaptureFd capture;
    for (const auto& c : cases) {
        const auto resolved = SpeakerCountConstraints::resolve(c.embeddings, c.num, c.min, c.max);
        EXPECT_EQ(resolved.minSpeakers, c.expectMin);
        EXPECT_EQ(resolved.maxSpeakers, c.expectMax);
        EXPECT_EQ(resolved.numSpeakers, c.expectNum);
    }
    // Only the case with min above max logs, and its message names both numbers.
    EXPECT_NE(capture.finish().find("minSpeakers (5) > maxSpeakers (2); clamping minSpeakers to 2"), std::string::npos);
}

TEST(VBxClustering, ConstraintsReclusterOnlyOutsideTheBounds) {
    const std::vector<std::vector<double>> training = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}, {0.95, 0.05}};
    VBxOutput one;
    one.gamma = std::vector<std::vector<double>>(5, {1.0});
    one.pi = {1.0};
    one.hardClusters = {{0, 0, 0, 0, 0}};
    one.numClusters = 1;
    // The bounds are 2 to 4 speakers with no fixed count, and the single-cluster result lies below
    // them.
    SpeakerCountConstraints bounds{std::nullopt, 2, 4};

    // Falling below the minimum reclusters the training rows into 2, splitting the (1,0) group
    // from the (0,1) group. The original count is recorded, and pi is kept from the input.
    const auto adjusted = VBxClustering::applyConstraints(one, training, bounds);
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 1);
    EXPECT_EQ(adjusted.numClusters, 2);
    EXPECT_EQ(adjusted.hardClusters[0], (std::vector<int64_t>{0, 0, 1, 1, 0}));
    EXPECT_EQ(adjusted.centroids.size(), 2u);
    EXPECT_EQ(adjusted.pi, one.pi);

    // Without constraints, the output passes through unadjusted.
    EXPECT_FALSE(VBxClustering::applyConstraints(one, training, std::nullopt).wasAdjusted);

    // Three rows win distinct columns but five weights are active: the active count decides.
    VBxOutput five;
    five.gamma = {{0.9, 0.1, 0, 0, 0}, {0, 0.9, 0.1, 0, 0}, {0, 0, 0.9, 0.1, 0}, {0.9, 0, 0, 0, 0.1}, {0.9, 0, 0, 0.1, 0}};
    five.pi = {0.2, 0.2, 0.2, 0.2, 0.2};
    five.numClusters = 5;
    // Five equal weights of 0.2 exceed the maximum of four, so the result is cut to four clusters
    // although hard assignment alone gives three.
    const auto capped = VBxClustering::applyConstraints(five, training, bounds);
    EXPECT_EQ(capped.originalClusterCount, 5);
    EXPECT_EQ(capped.numClusters, 4);
}
