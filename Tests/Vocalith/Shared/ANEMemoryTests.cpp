/*
 * Tests the aligned-array helpers and the pooling optimizer. The helpers pad the innermost
 * dimension to 16 elements, allocate zeroed 64-byte-aligned storage, and refuse shapes that are
 * too large or would overflow. They also create bounds-checked zero-copy views that share their
 * source's storage and keep it alive, copy between different stride layouts, and convert float32
 * to float16. The optimizer's tests cover its buffer pool, keyed by name, shape and type, and its
 * offset copy with optional zero padding.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <vector>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;
using vocalith::ANEMemoryOptimizer;
using vocalith::ANEMemoryUtils;
using vocalith::DiarizerError;
using ANEMemoryError = ANEMemoryUtils::ANEMemoryError;

namespace {

// Bytes of storage an aligned array owns: the run up to the next 64-byte boundary past its span.
std::size_t storageBytes(const MultiArray& array) {
    // extent() counts elements, padding included. For example, {1,3,10} float32 has 48 elements of
    // 4 bytes, giving 192.
    return static_cast<std::size_t>(array.extent()) * ANEMemoryUtils::getElementSize(array.dataType());
}

// Runs action and returns the caught E so its kind or value can be compared. Other exception types
// pass through. If nothing is thrown, it records a failure and throws, so the caller never
// compares a missing value.
template <class E, class F>
E expectThrown(F&& action) {
    try {
        action();
    } catch (const E& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    throw std::logic_error("unreachable");
}

}  // namespace

// With more than one dimension, the innermost size rounds up to a multiple of 16 elements.
// {1,3,10} gives a row stride of 16 and a plane stride of 3×16=48. A lone dimension keeps stride
// 1, and an innermost size of 0 makes every outer stride 0.
TEST(ANEMemoryUtils, PaddedStrides) {
    const struct {
        Shape shape;
        Shape strides;
    } cases[] = {
        {{1, 3, 10}, {48, 16, 1}}, {{4, 16}, {16, 1}}, {{2, 32}, {32, 1}},
        {{5}, {1}},                {{}, {}},           {{2, 3, 0}, {0, 0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::float16), 2);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::int32), 4);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::float64), 8);
}

TEST(ANEMemoryUtils, AlignedArraysOwnPaddedZeroedStorage) {
    const struct {
        Shape shape;
        DataType type;
        std::size_t bytes;
    } cases[] = {
        {{1, 3, 10}, DataType::float32, 192},
        {{2, 5}, DataType::float16, 64},
        {{0}, DataType::float32, 64},
        {{3, 17}, DataType::float64, 768},
    };
    for (const auto& c : cases) {
        const MultiArray array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(storageBytes(array), c.bytes) << platform::ml::describeShape(c.shape);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
        EXPECT_EQ(array.strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
        const auto* bytes = static_cast<const unsigned char*>(array.dataPointer());
        EXPECT_TRUE(std::all_of(bytes, bytes + c.bytes, [](unsigned char b) { return b == 0; }));
    }
    // A negative dimension is an argument error, not an ANEMemoryError.
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({1, -2}, DataType::float32, true), std::invalid_argument);
    // 2^40 × 2^20 float32 elements come to 2^62 bytes. That does not overflow, but it cannot be
    // allocated, and it is reported as allocationFailed.
    EXPECT_EQ(expectThrown<ANEMemoryError>(
                  [] { ANEMemoryUtils::createAlignedArray({int64_t{1} << 40, int64_t{1} << 20}, DataType::float32, false); })
                  .kind(),
              ANEMemoryError::Kind::allocationFailed);
    // Sizes whose padding or byte count would overflow are refused as allocations, not wrapped around.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    for (const Shape& shape : {Shape{kMax - 3}, Shape{2, kMax - 3}, Shape{kMax / 2, 3}}) {
        EXPECT_EQ(expectThrown<ANEMemoryError>([&] { ANEMemoryUtils::createAlignedArray(shape, DataType::float32, false); })
                      .kind(),
                  ANEMemoryError::Kind::allocationFailed)
            << platform::ml::describeShape(shape);
    }
}

TEST(ANEMemoryUtils, ViewsEndAtTheSourceSpan) {
    const MultiArray source = ANEMemoryUtils::createAlignedArray({4, 16}, DataType::float32, true);
    source.setValue(20, 5.0);
    // A 48-element view starting at element 16 ends at element 64, exactly the {4,16} source's
    // span. It shares the source's storage, so element 20 reads through the view and a write
    // through the view shows up in the source. Starting at 17 would reach 65, which is refused as
    // invalidShape.
    const MultiArray view = ANEMemoryUtils::createZeroCopyView(source, 16, {48}, Shape{1});
    EXPECT_EQ(view.value(4), 5.0);
    view.setValue(0, 9.0);
    EXPECT_EQ(source.value(16), 9.0);
    EXPECT_EQ(expectThrown<ANEMemoryError>([&] { ANEMemoryUtils::createZeroCopyView(source, 17, {48}, Shape{1}); }),
              ANEMemoryError::invalidShape());
    // A negative offset is refused even for a one-element view.
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, -1, {1}), ANEMemoryError);
    // Strides that grow inwards reach past strides[0] * shape[0].
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 0, {2, 40}, Shape{1, 2}), ANEMemoryError);
    // A layout too large to count is out of bounds too.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 0, {kMax / 2, 4}, Shape{4, 1}), ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 0, {kMax / 2, kMax / 2}), ANEMemoryError);

    ANEMemoryOptimizer optimizer;
    // This overload takes the shape before the offset. {3,16} from 16 ends at 64 and reads the 9.0
    // written above. Overrunning by one is reported as a DiarizerError with invalidArrayBounds
    // instead of an ANEMemoryError.
    EXPECT_EQ(optimizer.createZeroCopyView(source, {3, 16}, 16).value(0), 9.0);
    EXPECT_EQ(expectThrown<DiarizerError>([&] { optimizer.createZeroCopyView(source, {3, 16}, 17); }).kind(),
              DiarizerError::Kind::invalidArrayBounds);
}

TEST(ANEMemoryUtils, ViewsKeepTheirSourceAlive) {
    MultiArray view;
    {
        const MultiArray source = ANEMemoryUtils::createAlignedArray({2, 16}, DataType::float32, true);
        source.setValue(17, 3.5);
        // The view keeps the source storage alive after the source variable is gone. Its element 1
        // is source element 17.
        view = ANEMemoryUtils::createZeroCopyView(source, 16, {16});
    }
    EXPECT_EQ(view.value(1), 3.5);
}

TEST(ANEMemoryUtils, StrideAwareCopyMovesRowsAndLeavesPaddingAlone) {
    MultiArray dense({2, 10}, DataType::float32);
    for (int i = 0; i < 20; ++i) dense.setValue(i, i + 1);
    const MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 10}, DataType::float32, false);
    // All 32 padded slots start at -1 as a marker, so untouched padding can be told apart from
    // copied data.
    std::fill_n(padded.data<float>(), 32, -1.0f);
    ANEMemoryUtils::strideAwareCopy(dense, padded);
    const float* p = padded.data<float>();
    // Dense rows land at offsets 0 and 16, following the padded row stride. Slots 10..15 and
    // 26..31 keep the marker.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(p[i], i + 1);
        EXPECT_EQ(p[16 + i], i + 11);
    }
    for (int i = 10; i < 16; ++i) {
        EXPECT_EQ(p[i], -1.0f);
        EXPECT_EQ(p[16 + i], -1.0f);
    }
    // And back, through the other path: equal strides copy as one block.
    MultiArray back({2, 10}, DataType::float32);
    ANEMemoryUtils::strideAwareCopy(padded, back);
    EXPECT_EQ(back.toFloats(), dense.toFloats());
    // twin has the same strides as padded, so the block copy carries the padding too: slot 12
    // comes across as -1.
    const MultiArray twin = ANEMemoryUtils::createAlignedArray({2, 10}, DataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(padded, twin);
    EXPECT_EQ(twin.data<float>()[12], -1.0f);

    // A different element type, or a different shape with the same element count, is refused.
    EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(dense, MultiArray({2, 10}, DataType::float16)), std::invalid_argument);
    EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(dense, MultiArray({10, 2}, DataType::float32)), std::invalid_argument);
}

TEST(ANEMemoryUtils, ConvertsFloat32ToFloat16Only) {
    MultiArray dense({2, 3}, DataType::float32);
    for (int i = 0; i < 6; ++i) dense.setValue(i, 0.1 * i);
    // The result uses padded strides, {16,1} for {2,3}. Each value equals float32 rounded once to
    // half precision.
    const MultiArray half = ANEMemoryUtils::convertToFloat16(dense);
    EXPECT_EQ(half.dataType(), DataType::float16);
    EXPECT_EQ(half.strides(), (Shape{16, 1}));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(half.value(i), static_cast<double>(static_cast<_Float16>(0.1f * i)));
    // Only float32 input is converted. int32 input is reported as unsupportedDataType.
    EXPECT_EQ(expectThrown<ANEMemoryError>([] { ANEMemoryUtils::convertToFloat16(MultiArray({2}, DataType::int32)); })
                  .kind(),
              ANEMemoryError::Kind::unsupportedDataType);
}

// The same name, shape and type return the same array, so a value written through one handle shows
// through the next. Changing the shape or the type creates a fresh zeroed array: b.value(3) is 0.
TEST(ANEMemoryOptimizer, PoolsArraysByKeyShapeAndType) {
    ANEMemoryOptimizer optimizer;
    const MultiArray a = optimizer.getPooledBuffer("mask", {1, 20}, DataType::float32);
    a.setValue(3, 1.0);
    EXPECT_TRUE(optimizer.getPooledBuffer("mask", {1, 20}, DataType::float32).isSameArray(a));
    const MultiArray b = optimizer.getPooledBuffer("mask", {1, 21}, DataType::float32);
    EXPECT_FALSE(b.isSameArray(a));
    EXPECT_EQ(b.value(3), 0.0);
    EXPECT_FALSE(optimizer.getPooledBuffer("mask", {1, 21}, DataType::float16).isSameArray(b));

    optimizer.initializePooledBuffer("other", {4}, DataType::float32);
    const MultiArray c = optimizer.getPooledBuffer("other", {4}, DataType::float32);
    // Initialising an existing key replaces its array, so later lookups no longer return c.
    optimizer.initializePooledBuffer("other", {4}, DataType::float32);
    EXPECT_FALSE(optimizer.getPooledBuffer("other", {4}, DataType::float32).isSameArray(c));
    optimizer.clearBufferPool();
    EXPECT_EQ(a.value(3), 1.0);  // arrays held elsewhere stay valid
    EXPECT_FALSE(optimizer.getPooledBuffer("mask", {1, 20}, DataType::float32).isSameArray(a));

    // An impossible pooled allocation is reported as a DiarizerError with memoryAllocationFailed.
    EXPECT_EQ(expectThrown<DiarizerError>([&] {
                  optimizer.getPooledBuffer("huge", {int64_t{1} << 40, int64_t{1} << 20}, DataType::float32);
              }).kind(),
              DiarizerError::Kind::memoryAllocationFailed);
}

TEST(ANEMemoryOptimizer, OptimizedCopyWritesOneRunAndPads) {
    ANEMemoryOptimizer optimizer;
    const std::vector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const auto fresh = [] {
        MultiArray array({16}, DataType::float32);
        std::fill_n(array.data<float>(), 16, -1.0f);
        return array;
    };
    MultiArray destination = fresh();
    // Ten values are written from offset 4 to slot 13. With padding on, slots 14 and 15 become 0,
    // while slots 0..3 keep -1.
    optimizer.optimizedCopy(ten, destination, 4, true);
    EXPECT_EQ(destination.toFloats(), (std::vector<float>{-1, -1, -1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));

    // A collection that is not contiguous goes element by element, with the same result.
    MultiArray viaList = fresh();
    optimizer.optimizedCopy(std::list<float>(ten.begin(), ten.end()), viaList, 4, true);
    EXPECT_EQ(viaList.toFloats(), destination.toFloats());

    MultiArray untouched = fresh();
    // Offsets at or past the destination size of 16, and negative offsets, write nothing at all.
    optimizer.optimizedCopy(ten, untouched, 16, true);
    optimizer.optimizedCopy(ten, untouched, 17, true);
    optimizer.optimizedCopy(ten, untouched, -1, true);
    EXPECT_EQ(untouched.toFloats(), fresh().toFloats());

    MultiArray truncated = fresh();
    // Only six of the ten values fit from offset 10, so slots 10..15 get 1..6. With padding off,
    // nothing beyond slot 15 is touched.
    optimizer.optimizedCopy(ten, truncated, 10, false);
    EXPECT_EQ(truncated.value(15), 6.0);

    const MultiArray ints({16}, DataType::int32);
    // An int32 destination is left unwritten: slot 0 stays 0 instead of taking 1.
    optimizer.optimizedCopy(ten, ints, 0, true);
    EXPECT_EQ(ints.value(0), 0.0);
}
