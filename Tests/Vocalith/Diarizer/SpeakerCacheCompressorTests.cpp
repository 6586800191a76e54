#include <gtest/gtest.h>

#include <vector>

#include "Vocalith/Diarizer/SpeakerCacheCompressor.hpp"

namespace vocalith {
namespace {

using Absence = SpeakerCacheCompressor::AbsenceScore;

// One slot for two frames of speaker 0. The older frame has a (broken) negative probability for speaker 1:
// clamped to 0 it scores exactly like the newer frame, which the recency bonus then puts ahead; floored,
// 1 - p > 1 lifts the older frame above the bonus.
TEST(SpeakerCacheCompressorTest, EachFamilyScoresSilenceItsOwnWay) {
    struct Case {
        Absence absence;
        float keptEmbedding;
    };
    for (const auto& c : {Case{Absence::clampedLog1p, 20.0f}, Case{Absence::flooredLog, 10.0f}}) {
        SCOPED_TRACE(static_cast<int>(c.absence));
        SpeakerCacheCompressor compressor{2, 1, 1, 0, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, c.absence};
        const std::vector<float> embeddings{10.0f, 20.0f};
        const std::vector<float> predictions{0.9f, -0.5f, 0.9f, 0.0f};
        const auto cache = compressor.compress(embeddings, predictions, 2, {-1.0f});
        ASSERT_EQ(cache.embeddings.size(), 1u);
        EXPECT_EQ(cache.embeddings[0], c.keptEmbedding);
        EXPECT_EQ(cache.predictions[0], 0.9f);
    }
}

}  // namespace
}  // namespace vocalith
