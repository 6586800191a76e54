/*
 * Checks the static helpers VDSPOperations::l2Normalize and logSumExp against values worked by
 * hand, including empty, zero, tiny, overflowing and NaN inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

using vocalith::VDSPOperations;

TEST(VDSPOperations, L2Normalize) {
    struct Case {
        std::vector<float> input, expected;
    };
    // {3, 4} has norm 5, giving {0.6, 0.8}; zero and empty vectors come back unchanged.
    const Case cases[] = {
        {{3, 4}, {0.6f, 0.8f}}, {{0, 0, 0}, {0, 0, 0}}, {{}, {}},
        {{1e-13f, 0}, {0.1f, 0}},  // below the floor: scaled by 1e12, not to unit length
        {{1e20f, 0}, {0, 0}},      // the squared norm overflows, the factor is 0
    };
    for (const auto& c : cases) {
        const auto result = VDSPOperations::l2Normalize(c.input);
        ASSERT_EQ(result.size(), c.expected.size());
        for (size_t i = 0; i < result.size(); ++i) EXPECT_NEAR(result[i], c.expected[i], 1e-6f);
    }
    for (float value : VDSPOperations::l2Normalize({1, NAN, 2})) EXPECT_TRUE(std::isnan(value));
}

TEST(VDSPOperations, LogSumExp) {
    const float ln2 = std::log(2.0f);
    // {1, 2, 3} gives 3 + ln(1 + e^-1 + e^-2) ≈ 3.4076, and {1000, 1000} gives 1000 + ln 2 without
    // overflowing.
    const std::pair<std::vector<float>, float> cases[] = {
        {{-2.5f}, -2.5f}, {{0, 0}, ln2}, {{1000, 1000}, 1000 + ln2}, {{-1000, 0}, 0}, {{1, 2, 3}, 3.4076059f},
    };
    for (const auto& [input, expected] : cases) EXPECT_NEAR(VDSPOperations::logSumExp(input), expected, 1e-5f);
    EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp({1, NAN})));
}
