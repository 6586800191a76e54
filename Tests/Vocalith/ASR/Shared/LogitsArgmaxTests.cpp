/*
 * Checks LogitsArgmax::argmaxPerFrame on [1, frames, vocabulary] logits: the best id of each of
 * the first n frames, the lowest id on ties, and a NaN never winning. It also checks the same
 * answers in float16, strided views, and ASRError for counts or shapes the array cannot serve.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

// Fills a float32 array row-major, then converts it; `frames` must not be empty.
ml::MultiArray logitsOf(const std::vector<std::vector<float>>& frames, ml::DataType type = ml::DataType::float32) {
    const int64_t vocabulary = static_cast<int64_t>(frames.front().size());
    ml::MultiArray array({1, static_cast<int64_t>(frames.size()), vocabulary}, ml::DataType::float32);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        for (int64_t v = 0; v < vocabulary; ++v) array.setValue(static_cast<int64_t>(i) * vocabulary + v, frames[i][v]);
    }
    return type == ml::DataType::float32 ? array : array.converted(type);
}

TEST(LogitsArgmaxTest, BestIdPerFrameLowestOnTiesSameInHalfPrecision) {
    const float nan = std::nanf("");
    // Ties go to the lowest id (frames 0 and 1), the NaN at id 0 of frame 3 loses to 1.0, and all
    // values are exact in float16.
    const std::vector<std::vector<float>> frames{
        {0.5f, 0.5f, 0.5f}, {-1.0f, 2.0f, 2.0f}, {0.0f, -3.0f, 7.25f}, {nan, 1.0f, 0.5f}, {-2.0f, -1.0f, -1.5f}};
    const std::vector<int64_t> expected{0, 1, 2, 1, 1};
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logitsOf(frames), 5), expected);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logitsOf(frames, ml::DataType::float16), 5), expected);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logitsOf(frames), 2), (std::vector<int64_t>{0, 1}));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(logitsOf(frames), 0).empty());

    // A view whose frames lie apart in storage is read through its strides.
    const ml::MultiArray wide = logitsOf({{0, 9, 0, 0}, {0, 0, 9, 0}, {9, 0, 0, 0}});
    // Offset 0, three columns of each four-wide row: strides 12 and 4 skip the dropped last
    // column.
    const ml::MultiArray narrow = wide.view(0, {1, 3, 3}, {12, 4, 1});
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(narrow, 3), (std::vector<int64_t>{1, 2, 0}));
}

TEST(LogitsArgmaxTest, RefusesFramesTheArrayDoesNotHold) {
    const ml::MultiArray logits = logitsOf({{1, 2}, {3, 4}});
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(logits, 3), ASRError);
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(logits, -1), ASRError);
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(ml::MultiArray({2, 2}, ml::DataType::float32), 1), ASRError);
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(ml::MultiArray(), 0), ASRError);
}

}  // namespace
}  // namespace vocalith
