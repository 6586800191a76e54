/*
 * Checks MultiArray's contracts. Dense arrays come zeroed, 64-byte aligned and row-major. Copies
 * of a handle share one buffer. Strided views over wrapped memory keep that memory alive until the
 * last handle goes, and must stay inside their source. Conversion to float16 rounds to
 * nearest-even, and conversion to integers saturates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Platform/ML/MultiArray.hpp"

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

namespace {

// Each element holds its own flat index, so a view or a copy shows by value which source element
// it reached.
MultiArray iota(Shape shape, DataType type = DataType::float32) {
    MultiArray array(std::move(shape), type);
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, static_cast<double>(i));
    return array;
}

}  // namespace

TEST(MultiArray, DenseArrayIsZeroedAlignedAndRowMajor) {
    MultiArray array({2, 3, 5}, DataType::float16);
    // Row-major strides multiply the later dimensions: 3 x 5 = 15, then 5, then 1.
    EXPECT_EQ(array.strides(), (Shape{15, 5, 1}));
    EXPECT_EQ(array.count(), 30);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
    EXPECT_TRUE(array.isContiguous());
    for (int64_t i = 0; i < array.count(); ++i) ASSERT_EQ(array.value(i), 0.0);
    EXPECT_THROW(MultiArray({2, -1}, DataType::float32), std::invalid_argument);
    // Asking for float elements of a float16 array throws rather than reading its bytes as floats.
    EXPECT_THROW(array.data<float>(), std::logic_error);
}

TEST(MultiArray, CopiesShareOneArray) {
    MultiArray a({4}, DataType::float32);
    MultiArray b = a;
    // The write through b shows in a, so copying the handle copies no elements.
    b.setValue(2, 7.0);
    EXPECT_EQ(a.value(2), 7.0);
    EXPECT_TRUE(a.isSameArray(b));
    EXPECT_FALSE(a.isSameArray(MultiArray({4}, DataType::float32)));
}

TEST(MultiArray, ViewsHonourStridesAndKeepTheirSourceAlive) {
    int released = 0;
    MultiArray view;
    {
        auto* storage = new float[6]{0, 1, 2, 3, 4, 5};
        MultiArray source = MultiArray::wrap(storage, {2, 3}, DataType::float32, {3, 1}, [&](void* data) {
            ++released;
            delete[] static_cast<float*>(data);
        });
        // The transpose of the source, by strides alone.
        view = source.view(0, {3, 2}, {1, 3});
    }
    // The source handle is gone, but the view still holds the buffer, so the deleter has not run.
    EXPECT_EQ(released, 0);
    EXPECT_FALSE(view.isContiguous());
    // Element (i, j) of the view sits at flat offset i + 3j, so the rows read offsets 0 and 3,
    // then 1 and 4, then 2 and 5.
    EXPECT_EQ(view.toFloats(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
    const int64_t index[] = {2, 1};
    // Index (2, 1) reaches offset 2 x 1 + 1 x 3 = 5.
    EXPECT_EQ(view.value(index), 5.0);
    view = MultiArray();
    // Dropping the last handle runs the deleter exactly once.
    EXPECT_EQ(released, 1);
}

TEST(MultiArray, ViewsMustStayInsideTheirSource) {
    const MultiArray source = iota({2, 8});
    // Offset 8 with 8 elements ends on the source's last element, index 15; offset 9 would need
    // index 16.
    EXPECT_EQ(source.view(8, {8}, {1}).toFloats().front(), 8.0f);
    EXPECT_THROW(source.view(9, {8}, {1}), std::out_of_range);
    EXPECT_THROW(source.view(-1, {1}, {1}), std::out_of_range);
    // Strides that grow inwards reach further than strides[0] * shape[0].
    EXPECT_THROW(source.view(0, {2, 9}, {1, 2}), std::out_of_range);
    EXPECT_THROW(source.view(0, {2}, {-1}), std::invalid_argument);
    EXPECT_THROW(MultiArray::wrap(nullptr, {2}, DataType::float32, {1}), std::invalid_argument);
}

TEST(MultiArray, ConvertsToFloat16RoundingToNearest) {
    MultiArray source({7}, DataType::float32);
    const float values[] = {0.1f, 1.0f, -2.5f, 65504.0f, 1.0e6f, 1.0f + 1.0f / 2048.0f, 1.0f + 3.0f / 2048.0f};
    for (int i = 0; i < 7; ++i) source.setValue(i, values[i]);
    const MultiArray half = source.converted(DataType::float16);
    ASSERT_EQ(half.dataType(), DataType::float16);
    const _Float16* h = half.data<_Float16>();
    // float16 keeps 10 fraction bits, so 0.1 becomes its nearest neighbour, 1638 x 2^-14 =
    // 0.0999755859375.
    EXPECT_EQ(static_cast<float>(h[0]), 0.0999755859375f);
    EXPECT_EQ(static_cast<float>(h[1]), 1.0f);
    EXPECT_EQ(static_cast<float>(h[2]), -2.5f);
    EXPECT_EQ(static_cast<float>(h[3]), 65504.0f);
    // 65504 is float16's largest finite value, so 1e6 overflows to infinity.
    EXPECT_TRUE(std::isinf(static_cast<float>(h[4])));
    // Halfway cases round to the even neighbour.
    EXPECT_EQ(static_cast<float>(h[5]), 1.0f);
    // 1 + 3/2048 lies halfway between 1 + 1/1024 and 1 + 2/1024, and the second has the even last
    // bit.
    EXPECT_EQ(static_cast<float>(h[6]), 1.0f + 2.0f / 1024.0f);
    EXPECT_EQ(half.converted(DataType::float32).toFloats()[2], -2.5f);
}

TEST(MultiArray, ConversionToIntegersSaturatesAndMapsNaNToZero) {
    MultiArray source({4}, DataType::float64);
    source.setValue(0, std::numeric_limits<double>::quiet_NaN());
    source.setValue(1, 1.0e12);
    source.setValue(2, -1.0e12);
    source.setValue(3, -7.9);
    const MultiArray ints = source.converted(DataType::int32);
    const int32_t* v = ints.data<int32_t>();
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], std::numeric_limits<int32_t>::max());
    EXPECT_EQ(v[2], std::numeric_limits<int32_t>::min());
    // 1e12 and -1e12 clamp to the int32 limits, and -7.9 truncates towards zero.
    EXPECT_EQ(v[3], -7);
}

TEST(MultiArray, CopyBetweenLayoutsLeavesPaddingAlone) {
    const MultiArray dense = iota({2, 3});
    auto* storage = new float[8];
    std::fill(storage, storage + 8, -1.0f);
    MultiArray padded = MultiArray::wrap(storage, {2, 3}, DataType::float32, {4, 1},
                                         [](void* p) { delete[] static_cast<float*>(p); });
    MultiArray::copy(dense, padded);
    // Rows start every 4 floats, so the copy fills slots 0-2 and 4-6 and leaves the -1 at slots 3
    // and 7.
    EXPECT_EQ(std::vector<float>(storage, storage + 8), (std::vector<float>{0, 1, 2, -1, 3, 4, 5, -1}));
    EXPECT_EQ(padded.toFloats(), dense.toFloats());
    // Both shapes hold 6 elements, but copy needs equal shapes, not just equal counts.
    EXPECT_THROW(MultiArray::copy(dense, MultiArray({3, 2}, DataType::float32)), std::invalid_argument);
}
