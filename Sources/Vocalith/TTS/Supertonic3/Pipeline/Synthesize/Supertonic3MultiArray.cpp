#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace {

namespace ml = platform::ml;

// The element count of a shape, or nothing for a negative or overflowing one.
std::optional<int64_t> product(const ml::Shape& shape) {
    int64_t count = 1;
    for (int64_t dim : shape) {
        if (dim < 0 || (dim != 0 && count > INT64_MAX / dim)) return std::nullopt;
        count *= dim;
    }
    return count;
}

template <class T>
ml::MultiArray make(const std::vector<T>& values, const ml::Shape& shape, ml::DataType type, const char* stage) {
    const std::optional<int64_t> count = product(shape);
    if (!count || *count != int64_t(values.size())) {
        throw Supertonic3Error::invalidTensorShape(
            stage, (count ? std::to_string(*count) : std::string("?")) + " (shape " + Supertonic3Error::formatList(shape) + ")",
            std::to_string(values.size()));
    }
    ml::MultiArray array(shape, type);
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

ml::MultiArray Supertonic3MultiArray::makeFloat32(const std::vector<float>& values, const ml::Shape& shape) {
    return make(values, shape, ml::DataType::float32, "makeFloat32");
}

ml::MultiArray Supertonic3MultiArray::makeInt32(const std::vector<int32_t>& values, const ml::Shape& shape) {
    return make(values, shape, ml::DataType::int32, "makeInt32");
}

std::vector<float> Supertonic3MultiArray::extractFloats(const ml::MultiArray& array) {
    if (!array) return {};
    // Model outputs may be views with padded or permuted strides: reading the buffer straight would mix
    // up elements, so go through the strides.
    return array.toFloats();
}

}  // namespace vocalith
