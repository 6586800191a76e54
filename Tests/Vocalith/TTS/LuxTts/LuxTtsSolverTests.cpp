/*
 * Pins the static arithmetic of LuxTtsSolver, so no models or store are needed. It covers how many
 * frames a text earns from the prompt's frames-per-token rate, the shifted time grid of the flow
 * steps, the frame-to-token map and the Euler update between two times.
 */
#include <gtest/gtest.h>

#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSolver.hpp"

using namespace vocalith;

TEST(LuxTtsSolverTest, DurationFollowsThePromptRate) {
    // The expected values fit 100 prompt frames plus ⌈100 / 20 × 10 / speed⌉. That is 50 at speed
    // 1, 71.4 → 72 at 0.7 and 25 at speed 2.
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 20, 10, 1.0), 150);
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 20, 10, 0.7), 172);
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 20, 10, 2.0), 125);
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 3, 1, 1.0), 134);  // 33.3 rounds up
    // Values no caller passes stay defined.
    EXPECT_EQ(LuxTtsSolver::generatedFrames(100, 0, 10, 1.0), -1);
    // A zero speed yields −1, as a zero prompt token count does. A quotient far past any real
    // length comes back as 10^15 rather than infinity.
    EXPECT_EQ(LuxTtsSolver::generatedFrames(100, 20, 10, 0.0), -1);
    EXPECT_EQ(LuxTtsSolver::generatedFrames(100, 20, 10, 1e-320), 1000000000000000LL);
}

TEST(LuxTtsSolverTest, ScheduleIsShiftedTowardsNoise) {
    const auto steps = LuxTtsSolver::timeSteps(LuxTtsConstants::numSteps, LuxTtsConstants::tShift);
    // Four steps give five boundaries from 0 to 1. With a shift of 1.0 the grid stays linear; the
    // shifted grid lies below the linear one at each inner point.
    const std::vector<double> expected = {0, 1.0 / 7, 1.0 / 3, 3.0 / 5, 1};
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i], expected[i], 1e-15);
    EXPECT_EQ(LuxTtsSolver::timeSteps(4, 1.0), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
}

TEST(LuxTtsSolverTest, FrameToTokenMap) {
    // The maps fit min(i / (frames / tokens), tokens) in integer division. For example, 11 frames
    // over 4 tokens give 2 per token, so frames 8 to 10 land on index 4, the slot past the last
    // token. Fewer frames than tokens would give 0 per token, and that case is refused.
    EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 10), (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(LuxTtsSolver::tokensIndex(4, 4), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(LuxTtsSolver::tokensIndex(4, 11), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4}));
    try {
        LuxTtsSolver::tokensIndex(4, 3);
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::degenerateDuration);
        EXPECT_NE(error.description().find("features length 3 < token count 4"), std::string::npos);
    }
}

TEST(LuxTtsSolverTest, AnchorUpdateIsAnEulerStep) {
    const std::vector<double> x = {1.0, -2.0, 0.5};
    const std::vector<double> v = {0.7, 1.4, -3.5};
    // Every case equals x + (t1 − t0)·v; the final-step flag does not change the result.
    const auto first = LuxTtsSolver::anchorEulerUpdate(x, v, 0, 1.0 / 7, false);
    const auto last = LuxTtsSolver::anchorEulerUpdate(x, v, 3.0 / 5, 1, true);
    const auto middle = LuxTtsSolver::anchorEulerUpdate(x, v, 1.0 / 3, 3.0 / 5, false);
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_NEAR(first[i], x[i] + v[i] / 7, 1e-12);
        EXPECT_NEAR(last[i], x[i] + 0.4 * v[i], 1e-12);
        EXPECT_NEAR(middle[i], x[i] + (3.0 / 5 - 1.0 / 3) * v[i], 1e-12);
    }
}
