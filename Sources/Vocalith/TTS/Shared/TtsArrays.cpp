/*
 * Builds platform MultiArrays for the synthesis models, either from spans of values or from other
 * arrays. Both paths first check the requested shape with checkedCount and then allocate a new
 * array of the target type. They fill it with one MultiArray::copy between two views of the same
 * flat length, so any type change happens inside that copy. An empty result is returned right
 * after allocation, with no copy.
 */
#include "Vocalith/TTS/Shared/TtsArrays.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vocalith {

using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

namespace {

// Multiplies the dimensions with overflow checks and throws on a negative dimension, an
// overflowing product, or a product other than count; an empty shape gives 1. Example: {2, 3} with
// 6 values returns 6, while with 5 values it throws "array shape holds 6 elements, not 5".
int64_t checkedCount(const Shape& shape, int64_t count) {
    int64_t product = 1;
    for (const int64_t dimension : shape) {
        if (dimension < 0 || __builtin_mul_overflow(product, dimension, &product)) {
            throw std::invalid_argument("invalid array shape");
        }
    }
    if (product != count) {
        throw std::invalid_argument("array shape holds " + std::to_string(product) + " elements, not " +
                                    std::to_string(count));
    }
    return product;
}

template <class T>
MultiArray filled(const Shape& shape, DataType type, std::span<const T> values) {
    checkedCount(shape, static_cast<int64_t>(values.size()));
    MultiArray array(shape, type);
    if (values.empty()) return array;
    // The span is wrapped rather than copied, as a one-dimensional array with stride 1; for a
    // float16 target it is read as float32, so the copy does the narrowing.
    const Shape flatShape{static_cast<int64_t>(values.size())};
    const MultiArray source =
        MultiArray::wrap(const_cast<T*>(values.data()), flatShape, type == DataType::int32 ? DataType::int32 : DataType::float32,
                         Shape{1});
    MultiArray::copy(source, array.view(0, flatShape, Shape{1}));
    return array;
}

MultiArray reshapedCopy(const Shape& shape, const MultiArray& source, DataType type) {
    const int64_t count = checkedCount(shape, source.count());
    MultiArray array(shape, type);
    if (count == 0) return array;
    // Both sides seen as flat runs of the same length, so one strided copy converts everything.
    const MultiArray dense = source.isContiguous() ? source : source.converted(source.dataType());
    const Shape flatShape{count};
    MultiArray::copy(dense.view(0, flatShape, Shape{1}), array.view(0, flatShape, Shape{1}));
    return array;
}

}  // namespace

MultiArray TtsArrays::int32Array(const Shape& shape, std::span<const int32_t> values) {
    return filled(shape, DataType::int32, values);
}

MultiArray TtsArrays::float32Array(const Shape& shape, std::span<const float> values) {
    return filled(shape, DataType::float32, values);
}

MultiArray TtsArrays::float16Array(const Shape& shape, std::span<const float> values) {
    return filled(shape, DataType::float16, values);
}

MultiArray TtsArrays::float32Array(const Shape& shape, const MultiArray& source) {
    return reshapedCopy(shape, source, DataType::float32);
}

MultiArray TtsArrays::float16Array(const Shape& shape, const MultiArray& source) {
    return reshapedCopy(shape, source, DataType::float16);
}

// The logical-order read is left to the MultiArray itself.
std::vector<float> TtsArrays::readFloats(const MultiArray& source) { return source.toFloats(); }

}  // namespace vocalith
