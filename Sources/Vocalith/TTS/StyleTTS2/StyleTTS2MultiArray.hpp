#pragma once

#include <cstdint>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// Flat arrays to and from model multi-arrays.
class StyleTTS2MultiArray {
public:
    StyleTTS2MultiArray() = delete;

    // A new dense array of `shape` holding the values in row-major order; an empty shape holds one value.
    // Throws std::invalid_argument when the count is not the product of the shape.
    static platform::ml::MultiArray makeFloat32(const std::vector<float>& values, const platform::ml::Shape& shape);
    static platform::ml::MultiArray makeInt32(const std::vector<int32_t>& values, const platform::ml::Shape& shape);
    // Every element as float, in logical (row-major) order.
    static std::vector<float> extractFloats(const platform::ml::MultiArray& array);
    static platform::ml::Shape shape(const platform::ml::MultiArray& array);
};

}  // namespace vocalith
