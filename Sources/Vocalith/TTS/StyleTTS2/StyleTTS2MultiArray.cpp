/*
 * Builds dense model multi-arrays from flat vectors and reads them back as flat floats. One
 * template checks that the value count matches the shape before copying, and the two typed makers
 * share it. The readers treat an empty array handle as no data rather than failing.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/ML/ModelDescription.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// The count is the product of the dimensions: shape {2, 3} needs 6 values, an empty shape needs 1,
// and any zero dimension needs an empty vector.
template <class T>
ml::MultiArray make(const std::vector<T>& values, const ml::Shape& shape, ml::DataType type) {
    int64_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("StyleTTS2MultiArray: negative dimension");
        count *= d;
    }
    if (static_cast<int64_t>(values.size()) != count)
        throw std::invalid_argument("StyleTTS2MultiArray: " + std::to_string(values.size()) + " values for shape " +
                                    ml::describeShape(shape));
    // An empty shape is stored as {1} so the single value has an element to land in.
    ml::MultiArray array(shape.empty() ? ml::Shape{1} : shape, type);
    std::copy(values.begin(), values.end(), array.data<T>());
    return array;
}

}  // namespace

ml::MultiArray StyleTTS2MultiArray::makeFloat32(const std::vector<float>& values, const ml::Shape& shape) {
    return make(values, shape, ml::DataType::float32);
}

ml::MultiArray StyleTTS2MultiArray::makeInt32(const std::vector<int32_t>& values, const ml::Shape& shape) {
    return make(values, shape, ml::DataType::int32);
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const ml::MultiArray& array) {
    // An empty handle yields no floats instead of throwing.
    if (!array) return {};
    return array.toFloats();
}

ml::Shape StyleTTS2MultiArray::shape(const ml::MultiArray& array) { return array ? array.shape() : ml::Shape{}; }

}  // namespace vocalith
