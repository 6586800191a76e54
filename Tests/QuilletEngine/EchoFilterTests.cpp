/*
 * Checks the block-by-block echo filter, which works on 256-sample blocks of 16 kHz test audio.
 * Each step takes a microphone block and a reference block, and returns an echo estimate and the
 * residual left after the estimate is subtracted. Each test starts from a fresh filter and feeds
 * it blocks in order, using the helpers from EchoScene. It then reads the filter's state
 * (foreground, background, constrainNext) or its predict output to check adaptation, freezing on a
 * quiet reference, recovery from overflow and prediction from reference history.
 */
#include "QuilletEngine/Echo+Filter.hpp"

#include "QuilletEngine/EchoScene.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillet {
namespace {

// Sum of squares, accumulated in double; the tests compare it with zero or take ratios of it in
// dB.
double energy(std::span<const float> x) {
    double e = 0.0;
    for (float v : x) e += static_cast<double>(v) * v;
    return e;
}

// A fresh filter predicts nothing, so its first estimate is exactly zero and the residual equals
// the microphone block bit for bit.
TEST(EchoFilter, StartsSilentAndPassesTheMicrophoneThrough) {
    Echo::Filter filter;
    const std::vector<float> mic = test::whiteNoise(256, 31, 0.2);
    const std::vector<float> reference = test::whiteNoise(256, 32, 0.2);
    const Echo::Filter::Step step = filter.step(mic, reference);
    for (int j = 0; j < 256; ++j) {
        EXPECT_EQ(step.echo[j], 0.0f);
        EXPECT_EQ(step.residual[j], mic[j]);
    }
}

TEST(EchoFilter, LearnsAnEchoPathAndSubtractsIt) {
    // Reference through a short room, 30 samples late: well inside the filter's 256 ms.
    const std::vector<float> reference = test::whiteNoise(16000 * 6, 33, 0.1);
    const std::vector<float> echo = test::convolve(reference, test::roomResponse(30, 600, 0.05, 0.5, 34));
    Echo::Filter filter;
    double before = 0.0, after = 0.0;
    // 96000 samples is exactly 375 blocks; the bound would drop any incomplete tail.
    for (std::size_t b = 0; b + 256 <= reference.size(); b += 256) {
        const auto step = filter.step(std::span(echo).subspan(b, 256), std::span(reference).subspan(b, 256));
        // Only the last 2 s are measured, from sample 64000 (block 250), after 4 s of adaptation.
        if (b >= 16000 * 4) {
            before += energy(std::span(echo).subspan(b, 256));
            after += energy(step.residual);
            // The estimate is what was taken away.
            for (int j = 0; j < 256; ++j) ASSERT_NEAR(step.echo[j] + step.residual[j], echo[b + j], 1e-6f);
        }
    }
    // 15 dB means the residual keeps under about 1/31.6 of the echo's energy.
    EXPECT_GT(10.0 * std::log10(before / after), 15.0);
}

TEST(EchoFilter, ASilentReferenceLeavesTheBackgroundAlone) {
    const std::vector<float> reference = test::whiteNoise(256 * 40, 35, 0.1);
    const std::vector<float> echo = test::convolve(reference, test::roomResponse(10, 200, 0.05, 0.5, 36));
    Echo::Filter filter;
    for (std::size_t b = 0; b + 256 <= reference.size(); b += 256) {
        filter.step(std::span(echo).subspan(b, 256), std::span(reference).subspan(b, 256));
    }
    // Snapshots taken after 40 blocks of adaptation; one step with a reference below the
    // audibility threshold must change neither of them.
    const std::vector<float> background = filter.background();
    const int constrainNext = filter.constrainNext();
    // Sum of squares 256 x 0.0003^2 = 0.000023, under the 0.0000256 that counts as audible.
    const std::vector<float> faint(256, 0.0003f);
    const std::vector<float> mic = test::whiteNoise(256, 37, 0.05);
    const auto step = filter.step(mic, faint);
    EXPECT_EQ(filter.background(), background);
    EXPECT_EQ(filter.constrainNext(), constrainNext);
    // The foreground's prediction is still subtracted.
    EXPECT_GT(energy(step.echo), 0.0);
}

TEST(EchoFilter, OverflowingErrorsClearBothFiltersAndItCarriesOn) {
    const std::vector<float> reference = test::whiteNoise(256 * 200, 38, 0.1);
    const std::vector<float> echo = test::convolve(reference, test::roomResponse(10, 200, 0.05, 0.5, 39));
    Echo::Filter filter;
    // The bound b <= 25600 gives 101 training blocks, enough for the foreground to become nonzero.
    for (std::size_t b = 0; b + 256 * 100 <= reference.size(); b += 256) {
        filter.step(std::span(echo).subspan(b, 256), std::span(reference).subspan(b, 256));
    }
    ASSERT_NE(energy(filter.foreground()), 0.0);
    const std::vector<float> huge(256, 3e20f);  // squares overflow to infinity
    filter.step(huge, std::span(reference).subspan(0, 256));
    // After a non-finite error both weight sets are zero, and every step after that must give
    // finite residuals again.
    EXPECT_EQ(energy(filter.background()), 0.0);
    EXPECT_EQ(energy(filter.foreground()), 0.0);
    for (std::size_t b = 256 * 100; b + 256 <= reference.size(); b += 256) {
        const auto step = filter.step(std::span(echo).subspan(b, 256), std::span(reference).subspan(b, 256));
        for (float v : step.residual) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(EchoFilter, PredictsFromTheReferenceHistory) {
    // A filter whose partition 0 is the unit impulse predicts the reference frame itself.
    Echo::Filter filter;
    const std::vector<float> reference = test::whiteNoise(512, 40, 0.1);
    const std::vector<float> mic(256, 0.0f);
    filter.step(mic, std::span(reference).subspan(0, 256));
    filter.step(mic, std::span(reference).subspan(256, 256));
    // Sixteen partitions of 514 floats each; indices 0 through 256 of partition 0 become 257 ones,
    // and everything else stays zero.
    std::vector<float> weights(16 * 514, 0.0f);
    weights[0 * 514 + 0] = 1.0f;
    for (int k = 1; k <= 256; ++k) weights[k] = 1.0f;  // all real parts 1: the spectrum of an impulse
    const std::vector<float> frame = filter.predict(weights);
    // The 512-sample frame spans the two reference blocks pushed above, the older one first.
    for (int n = 0; n < 512; ++n) EXPECT_NEAR(frame[n], reference[n], 1e-5f);
}

}  // namespace
}  // namespace quillet
