/*
 * Checks ParaformerCif's firing of token embeddings from per-frame weights. It also checks the
 * timestamp helpers on ParaformerManager (fire indices, percentile, energy envelope and smoothing)
 * and ParaformerConfig's encoder bucket choice, each through tables of inputs and expected
 * outputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Vocalith/ASR/Paraformer/ParaformerCif.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"

namespace vocalith {
namespace {

using Rows = std::vector<std::vector<float>>;

TEST(ParaformerCifTest, FiresTokensWithWeightedRows) {
    // Rows are one-hot so each embedding shows the weight each frame gave it.
    const Rows rows{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    struct Case {
        std::vector<float> alphas;
        Rows embeds;
        std::vector<int64_t> fireFrames;
    };
    // Weights add up frame by frame, and a token fires once they reach 1, taking from the firing
    // frame only what completes 1. Four 0.3s fire at frame 3 using 0.1 from it, leaving 0.2 that
    // never fires. A leftover of 0.8 still fires, at frame 2, past the last row. A single 2.3
    // fires 1 at frame 0 and its 1.3 remainder at frame 1.
    const std::vector<Case> cases{
        {{0.3f, 0.3f, 0.3f, 0.3f}, {{0.3f, 0.3f, 0.3f, 0.1f}}, {3}},
        {{0.5f, 0.3f}, {{0.5f, 0.3f, 0, 0}}, {2}},
        {{2.3f}, {{1, 0, 0, 0}, {1.3f, 0, 0, 0}}, {0, 1}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        const Rows used(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.alphas.size()));
        const auto fired = ParaformerCif::integrateAndFireWithFireFrames(used, c.alphas);
        EXPECT_EQ(fired.fireFrames, c.fireFrames);
        ASSERT_EQ(fired.embeds.size(), c.embeds.size());
        for (std::size_t t = 0; t < c.embeds.size(); ++t) {
            ASSERT_EQ(fired.embeds[t].size(), used.empty() ? 512u : 4u);
            for (std::size_t d = 0; d < c.embeds[t].size(); ++d) EXPECT_NEAR(fired.embeds[t][d], c.embeds[t][d], 1e-5);
        }
    }
    // Fewer weights than rows, or rows of unequal width, throw.
    EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames(rows, {0.1f}), std::invalid_argument);
    EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames({{1, 2}, {1}}, {0.1f, 0.1f}), std::invalid_argument);
}

TEST(ParaformerTimestampHelpersTest, FiresEnvelopeSmoothingAndPercentile) {
    // Each step adds 0.5, so the sum crosses 0.9999 at steps 1 and 3.
    EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices({0.5f, 0.5f, 0.5f, 0.5f}, 0.9999f), (std::vector<int64_t>{1, 3}));
    // A step fires once even when the sum reaches two.
    EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices({2.5f, 0.0f, 0.0f}, 0.9999f), (std::vector<int64_t>{0, 1}));

    // Sorted, the values are 1, 2, 3, 4, so 0.5 gives 2 and 1.0 gives the largest. An empty list
    // gives 0, and the NaN is left out, so 1.0 gives 3.
    EXPECT_FLOAT_EQ(ParaformerManager::percentile({3, 1, 2, 4}, 0.5f), 2);
    EXPECT_FLOAT_EQ(ParaformerManager::percentile({3, 1, 2, 4}, 1.0f), 4);
    EXPECT_FLOAT_EQ(ParaformerManager::percentile({}, 0.5f), 0);
    EXPECT_FLOAT_EQ(ParaformerManager::percentile({3, std::nanf(""), 1}, 1.0f), 3);

    // The window is 0.01 s at 16000 Hz, which is 160 samples; 160 samples give no value, 319 give
    // one and 320 give two.
    for (const auto& [samples, values] : std::vector<std::pair<std::size_t, std::size_t>>{{160, 0}, {319, 1}, {320, 2}}) {
        EXPECT_EQ(ParaformerManager::energyEnvelope(std::vector<float>(samples, 0.5f), 16000, 0.01).size(), values);
    }
    std::vector<float> ramp(320);
    for (std::size_t i = 160; i < 320; ++i) ramp[i] = i % 2 ? 0.6f : -0.6f;
    const auto envelope = ParaformerManager::energyEnvelope(ramp, 16000, 0.01);
    EXPECT_FLOAT_EQ(envelope[0], 0);
    // The second 160 samples alternate between +0.6 and −0.6, and 0.6 is their root mean square.
    EXPECT_NEAR(envelope[1], 0.6, 1e-6);

    // This is a centred mean over three values that averages fewer at the edges: (3 + 6) / 2 = 4.5
    // and (9 + 0) / 2 = 4.5. A list no longer than the window, or a window of 1, comes back
    // unchanged.
    EXPECT_EQ(ParaformerManager::smooth({3, 6, 9, 0}, 3), (std::vector<float>{4.5f, 6, 5, 4.5f}));
    EXPECT_EQ(ParaformerManager::smooth({3, 6, 9}, 3), (std::vector<float>{3, 6, 9}));
    EXPECT_EQ(ParaformerManager::smooth({3, 6, 9, 0}, 1), (std::vector<float>{3, 6, 9, 0}));
}

TEST(ParaformerConfigTest, EncoderBuckets) {
    // The bucket is the smallest one that holds the frames (128, 256 and 1024 appear here), and
    // 1800 frames or more map to 1800.
    for (const auto& [frames, bucket] :
         std::vector<std::pair<int64_t, int64_t>>{{0, 128}, {128, 128}, {129, 256}, {513, 1024}, {1800, 1800}, {1801, 1800}}) {
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
    }
}

}  // namespace
}  // namespace vocalith
