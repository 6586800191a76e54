/*
 * Tests the TtsArrays helpers that build int32, float16 and float32 MultiArrays from value lists
 * or from other arrays, and readFloats, which reads any of them back as floats. The cases cover
 * rounding into half precision, scalar and zero-size shapes, rejecting a wrong element count or a
 * negative dimension, and converting plus reshaping an existing array. Non-contiguous views must
 * be copied in their logical order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "Vocalith/TTS/Shared/TtsArrays.hpp"

using namespace vocalith;
namespace ml = platform::ml;

TEST(TtsArraysTest, ArraysFromValues) {
    const ml::MultiArray ids = TtsArrays::int32Array({1, 3}, std::vector<int32_t>{4, -5, 2147483647});
    EXPECT_EQ(ids.dataType(), ml::DataType::int32);
    // The int32 maximum comes back exact because a double holds every int32.
    EXPECT_EQ(ids.value(2), 2147483647.0);

    // Halves round to nearest: 1 + 2^-11 is a tie that goes to even, 1 + 3·2^-12 rounds up.
    const ml::MultiArray halves = TtsArrays::float16Array({3}, std::vector<float>{1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-12f, 70000.0f});
    EXPECT_EQ(halves.dataType(), ml::DataType::float16);
    EXPECT_EQ(halves.value(0), 1.0);
    EXPECT_EQ(halves.value(1), 1.0 + 0x1p-10);
    // 70000 is above the largest finite half value (65504), so it becomes infinity instead of
    // being clamped.
    EXPECT_TRUE(std::isinf(halves.value(2)));

    const float speed = 1.25f;
    // An empty shape is a scalar with exactly one element.
    EXPECT_EQ(TtsArrays::float32Array({}, std::span<const float>(&speed, 1)).value(0), 1.25);
    // A zero dimension gives zero elements, so an empty value list matches.
    EXPECT_EQ(TtsArrays::float32Array({2, 0}, std::vector<float>{}).count(), 0);
    // Three values cannot fill the four slots of a 2×2 shape.
    EXPECT_THROW(TtsArrays::float32Array({2, 2}, std::vector<float>{1, 2, 3}), std::invalid_argument);
    // Negative dimensions are rejected even though their product (-1 × -3 = 3) equals the value
    // count.
    EXPECT_THROW(TtsArrays::int32Array({-1, -3}, std::vector<int32_t>{1, 2, 3}), std::invalid_argument);
}

TEST(TtsArraysTest, CopiesConvertAndReshapeInLogicalOrder) {
    ml::MultiArray source({2, 3}, ml::DataType::float32);
    for (int i = 0; i < 6; ++i) source.setValue(i, i + 0.5);
    // The six values keep their row-major order; only the shape changes from 2×3 to 3×2.
    const ml::MultiArray half = TtsArrays::float16Array({3, 2}, source);
    EXPECT_EQ(half.shape(), (ml::Shape{3, 2}));
    EXPECT_EQ(half.toFloats(), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
    const ml::MultiArray back = TtsArrays::float32Array({6}, half);
    EXPECT_EQ(back.dataType(), ml::DataType::float32);
    // The x.5 values are exact in half precision, so float32 → float16 → float32 returns the
    // source unchanged.
    EXPECT_EQ(TtsArrays::readFloats(back), source.toFloats());
    // The copy is new storage: writing it leaves the source alone.
    back.setValue(0, 9);
    EXPECT_EQ(source.value(0), 0.5);

    // A transposed view is read in its own logical order, not in storage order.
    const ml::MultiArray transposed = source.view(0, {3, 2}, {1, 3});
    ASSERT_FALSE(transposed.isContiguous());
    EXPECT_EQ(TtsArrays::float32Array({6}, transposed).toFloats(), (std::vector<float>{0.5f, 3.5f, 1.5f, 4.5f, 2.5f, 5.5f}));
    EXPECT_EQ(TtsArrays::readFloats(transposed), (std::vector<float>{0.5f, 3.5f, 1.5f, 4.5f, 2.5f, 5.5f}));

    // readFloats also accepts int32 arrays, converting each value, sign included.
    EXPECT_EQ(TtsArrays::readFloats(TtsArrays::int32Array({2}, std::vector<int32_t>{-3, 7})), (std::vector<float>{-3, 7}));
    // The six source elements cannot be reshaped into five.
    EXPECT_THROW(TtsArrays::float16Array({5}, source), std::invalid_argument);
}
