/*
 * Builds and handles arrays laid out for the Neural Engine. calculateOptimalStrides pads the
 * innermost dimension to aneTileSize. createAlignedArray sizes aligned storage from those strides
 * and hands it to MultiArray::wrap with a free deleter. createZeroCopyView checks that a requested
 * layout stays inside the source before delegating to source.view. strideAwareCopy copies either
 * one block or one innermost row at a time. span and reach supply the element counts that the
 * bounds checks compare.
 */
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vocalith {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

namespace {

// Smallest multiple of `multiple` not below a nonnegative value: roundUp(17, 16) = (17 + 15) / 16
// * 16 = 32, and roundUp(16, 16) = 16.
int64_t roundUp(int64_t value, int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// 1 + the furthest element a layout reaches (strides growing inwards can reach beyond the span), or
// nullopt when a caller's sizes overflow the count.
std::optional<int64_t> reach(const Shape& shape, const Shape& strides) {
    for (int64_t dim : shape) {
        // A zero dimension means the layout holds no element, so it reaches nothing.
        if (dim == 0) return 0;
    }
    int64_t last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        int64_t step = 0;
        // The last element sits at the sum of (shape[i] - 1) × strides[i]: shape {2,3} with
        // strides {32,1} gives 32 + 2 = 34, so the reach is 35.
        if (__builtin_mul_overflow(shape[i] - 1, strides[i], &step) || __builtin_add_overflow(last, step, &last)) {
            return std::nullopt;
        }
    }
    return last + 1;
}

}  // namespace

// Example: shape {4,3,20} gives strides[1] = roundUp(20, 16) = 32 and strides[0] = 32 × 3 = 96, so
// {96,32,1}.
Shape ANEMemoryUtils::calculateOptimalStrides(const Shape& shape) {
    const std::size_t n = shape.size();
    if (n == 0) return {};
    if (n == 1) return {1};
    Shape strides(n, 1);
    strides[n - 2] = roundUp(shape[n - 1], aneTileSize);
    // Counts k down from n - 3 to 0, so a two-dimensional shape skips the loop.
    for (std::size_t k = n - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    return strides;
}

int ANEMemoryUtils::getElementSize(DataType dataType) {
    switch (dataType) {
        case DataType::float16: return 2;
        case DataType::float64: return 8;
        // Every other type, float32 included, is counted as 4 bytes.
        default: return 4;
    }
}

int64_t ANEMemoryUtils::span(const Shape& shape, const Shape& strides) {
    // For shape {4,3,20} and strides {96,32,1} this is 384, which includes the padding after the
    // last row that reach (372) would leave out.
    return shape.empty() || strides.empty() ? 0 : strides[0] * shape[0];
}

MultiArray ANEMemoryUtils::createAlignedArray(const Shape& shape, DataType dataType, bool zeroClear) {
    for (int64_t dim : shape) {
        if (dim < 0) throw std::invalid_argument("array shape has a negative dimension");
    }
    // Sizes beyond what any allocation can serve are refused before the arithmetic can overflow.
    constexpr int64_t kLimit = int64_t{1} << 46;
    // Each positive dimension is rounded up to 16 here, which bounds the padded count, so the
    // stride and byte products below stay within kLimit × 8. A zero dimension counts as 1.
    int64_t elements = 1;
    for (int64_t dim : shape) {
        if (dim > kLimit ||
            __builtin_mul_overflow(elements, dim > 0 ? roundUp(dim, aneTileSize) : 1, &elements) || elements > kLimit) {
            throw ANEMemoryError::allocationFailed();
        }
    }
    const Shape strides = calculateOptimalStrides(shape);
    // Rounding to 64 keeps the size a multiple of the alignment, as aligned_alloc requires. The
    // floor of one alignment unit gives an empty shape real storage. Example: {3,20} float32 gives
    // span 96, so 384 bytes.
    const int64_t bytes = std::max<int64_t>(roundUp(span(shape, strides) * getElementSize(dataType), aneAlignment), aneAlignment);
    void* storage = std::aligned_alloc(aneAlignment, static_cast<std::size_t>(bytes));
    if (!storage) throw ANEMemoryError::allocationFailed();
    if (zeroClear) std::memset(storage, 0, static_cast<std::size_t>(bytes));
    try {
        // The extent passed is the whole allocation in elements, padding included, so views and
        // copies may use all of it.
        return MultiArray::wrap(storage, shape, dataType, strides, [](void* data) { std::free(data); },
                                bytes / getElementSize(dataType));
    } catch (...) {
        // If wrap throws, the storage is freed here before the exception continues.
        std::free(storage);
        throw;
    }
}

MultiArray ANEMemoryUtils::createZeroCopyView(const MultiArray& source, int64_t offset, const Shape& shape,
                                              const std::optional<Shape>& strides) {
    const Shape viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size()) throw std::invalid_argument("view strides do not match its shape");
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0 || viewStrides[i] < 0) throw ANEMemoryError::invalidShape();
    }
    // Capped by extent so a view can never be checked against more storage than the source really
    // has.
    const int64_t sourceSpan = std::min(span(source.shape(), source.strides()), source.extent());
    int64_t viewSpan = 0;
    if (!shape.empty() && __builtin_mul_overflow(viewStrides[0], shape[0], &viewSpan)) throw ANEMemoryError::invalidShape();
    const auto viewReach = reach(shape, viewStrides);
    if (!viewReach) throw ANEMemoryError::invalidShape();
    // Strides that grow inwards reach past the span: shape {8,2} with strides {1,8} spans 8 but
    // reaches 7 + 8 + 1 = 16.
    const int64_t viewEnd = std::max(viewSpan, *viewReach);
    // Compared as a difference so offset + viewEnd is never computed and cannot overflow.
    if (offset < 0 || offset > sourceSpan || viewEnd > sourceSpan - offset) throw ANEMemoryError::invalidShape();
    try {
        return source.view(offset, shape, viewStrides);
    } catch (const std::out_of_range&) {
        throw ANEMemoryError::invalidShape();
    }
}

void ANEMemoryUtils::strideAwareCopy(const MultiArray& source, const MultiArray& destination) {
    const Shape& shape = source.shape();
    if (shape.empty()) return;
    if (destination.shape() != shape || destination.dataType() != source.dataType() || source.strides().back() != 1 ||
        destination.strides().back() != 1) {
        throw std::invalid_argument("strideAwareCopy needs arrays of one shape and type with dense rows");
    }
    const std::size_t element = static_cast<std::size_t>(getElementSize(source.dataType()));
    const auto* from = static_cast<const char*>(source.dataPointer());
    auto* to = static_cast<char*>(destination.dataPointer());
    // Equal strides mean equal layouts, so one move covers every element. Arrays of one dimension
    // always land here, because both inner strides are 1.
    if (source.strides() == destination.strides()) {
        // One block, padding included, but never past the storage either array really has.
        const int64_t elements =
            std::min({span(shape, source.strides()), source.extent(), destination.extent()});
        if (elements > 0) std::memmove(to, from, static_cast<std::size_t>(elements) * element);
        return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(shape.back()) * element;
    const std::size_t outer = shape.size() - 1;
    // A zero outer dimension leaves no row to copy.
    for (std::size_t d = 0; d < outer; ++d) {
        if (shape[d] == 0) return;
    }
    if (rowBytes == 0) return;
    // Odometer over the outer dimensions: shape {2,3,5} visits {0,0}, {0,1}, {0,2}, {1,0} and so
    // on, copying six rows of 5 elements.
    Shape index(outer, 0);
    while (true) {
        int64_t sourceOffset = 0;
        int64_t destinationOffset = 0;
        for (std::size_t d = 0; d < outer; ++d) {
            sourceOffset += index[d] * source.strides()[d];
            destinationOffset += index[d] * destination.strides()[d];
        }
        std::memcpy(to + destinationOffset * static_cast<int64_t>(element), from + sourceOffset * static_cast<int64_t>(element),
                    rowBytes);
        // Advances the last outer index and carries leftwards. The copy ends when the outermost
        // index wraps.
        std::size_t d = outer;
        while (d > 0) {
            --d;
            if (++index[d] < shape[d]) break;
            index[d] = 0;
            if (d == 0) return;
        }
        if (outer == 0) return;
    }
}

MultiArray ANEMemoryUtils::convertToFloat16(const MultiArray& source) {
    // Only float32 input is converted. MultiArray::copy does the element conversion into the
    // padded float16 array.
    if (source.dataType() != DataType::float32) throw ANEMemoryError::unsupportedDataType();
    MultiArray converted = createAlignedArray(source.shape(), DataType::float16, false);
    MultiArray::copy(source, converted);
    return converted;
}

}  // namespace vocalith
